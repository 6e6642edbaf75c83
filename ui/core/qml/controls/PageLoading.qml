pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Core

// A spinner centred in at least 60% of the view's height, with an optional message.
Item {
    id: root

    property string message: ""
    property real viewHeight: parent ? parent.height : 0

    implicitWidth: block.implicitWidth
    implicitHeight: Math.max(block.implicitHeight, root.viewHeight * 0.6)

    LoadingBlock {
        id: block
        anchors.centerIn: parent
        message: root.message
    }
}
