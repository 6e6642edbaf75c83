pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Templates as T
import Kivo.Core

// Shows the toasts of `Toasts` as pills centred at the top of the window, above everything else.
// Put one at the root of each window; clicking a toast dismisses it.
Item {
    id: root
    objectName: "toastHost"

    // Above dialogs and floating lists too.
    parent: T.Overlay.overlay
    anchors.fill: parent
    z: 10000

    Column {
        anchors { top: parent.top; topMargin: 32; horizontalCenter: parent.horizontalCenter }
        spacing: 8

        Repeater {
            model: Toasts.items
            delegate: Rectangle {
                id: pill
                required property var modelData

                objectName: "toast_" + pill.modelData.type
                anchors.horizontalCenter: parent.horizontalCenter
                width: Math.min(label.implicitWidth + 40, root.width * 0.9)
                height: label.implicitHeight + 20
                radius: height / 2
                color: Theme.toastColor(pill.modelData.type)
                opacity: 0

                Component.onCompleted: opacity = 1
                Behavior on opacity { NumberAnimation { duration: 150 } }

                Accessible.role: Accessible.StatusBar
                Accessible.name: pill.modelData.message

                Text {
                    id: label
                    anchors.centerIn: parent
                    width: Math.min(implicitWidth, root.width * 0.9 - 40)
                    text: pill.modelData.message
                    color: "#FFFFFF"
                    font.pixelSize: Theme.fontBody
                    font.weight: Font.Medium
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                }

                MouseArea {
                    anchors.fill: parent
                    cursorShape: Qt.PointingHandCursor
                    onClicked: Toasts.dismiss(pill.modelData.id)
                }
            }
        }
    }
}
