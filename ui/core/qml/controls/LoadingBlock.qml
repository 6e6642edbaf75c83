pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Core

// A padded block with the spinner and an optional pulsing message.
Item {
    id: root

    property string message: ""

    implicitWidth: column.implicitWidth + 48
    implicitHeight: column.implicitHeight + 48

    Column {
        id: column
        anchors.centerIn: parent
        spacing: 12

        Spinner {
            anchors.horizontalCenter: parent.horizontalCenter
            size: "large"
        }

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            visible: root.message.length > 0
            text: root.message
            color: Theme.textMuted
            font.pixelSize: Theme.fontBody

            SequentialAnimation on opacity {
                running: root.message.length > 0
                loops: Animation.Infinite
                NumberAnimation { from: 1; to: 0.5; duration: 1000 }
                NumberAnimation { from: 0.5; to: 1; duration: 1000 }
            }
        }
    }
}
