pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Core

// A Lucide icon by name, stroked in `color`.
Image {
    id: root

    required property string name
    property color color: Theme.text
    property int size: 20

    width: root.size
    height: root.size
    sourceSize: Qt.size(root.size * 2, root.size * 2)
    fillMode: Image.PreserveAspectFit
    smooth: true
    source: root.name.length > 0
            ? "image://icon/" + root.name + "?color=" + root.color.toString().substring(1)
            : ""
}
