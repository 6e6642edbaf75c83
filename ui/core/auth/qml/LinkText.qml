import QtQuick
import Kivo.Core

// A text link that navigates inside the application.
Text {
    id: root

    property string route

    font.pixelSize: 13
    font.underline: area.containsMouse
    color: "#2563EB"

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: Router.navigate(root.route)
    }
}
