import QtQuick
import Kivo.Core

// A text link that navigates inside the application.
Text {
    id: root

    // Empty: the link only reports activated().
    property string route
    signal activated()

    font.pixelSize: 13
    font.underline: area.containsMouse
    color: Theme.primary

    MouseArea {
        id: area
        anchors.fill: parent
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: root.route !== "" ? Router.navigate(root.route) : root.activated()
    }
}
