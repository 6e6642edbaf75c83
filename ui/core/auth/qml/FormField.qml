pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Core
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A labelled text input; a password field gets a show/hide toggle.
ColumnLayout {
    id: root

    property string label
    property string placeholder
    property bool password: false
    property alias text: input.text
    property alias input: input
    signal accepted()

    spacing: 6
    Layout.fillWidth: true

    Text {
        text: root.label
        font.pixelSize: 13
        font.weight: Font.Medium
        color: Theme.text
    }

    TextField {
        id: input
        property bool revealed: false
        Layout.fillWidth: true
        placeholderText: root.placeholder
        echoMode: root.password && !revealed ? TextInput.Password : TextInput.Normal
        rightPadding: root.password ? toggle.width + 8 : 12
        leftPadding: 12
        font.pixelSize: 14
        selectByMouse: true
        color: Theme.text
        placeholderTextColor: Theme.textSubtle
        background: Rectangle {
            implicitHeight: 40
            radius: Theme.radius
            color: Theme.surface
            border.color: input.activeFocus ? Theme.primary : Theme.border
        }
        onAccepted: root.accepted()

        ToolButton {
            id: toggle
            objectName: "revealToggle"
            visible: root.password
            anchors { right: parent.right; verticalCenter: parent.verticalCenter }
            text: input.revealed ? "\u25C9" : "\u25CE"
            palette.buttonText: Theme.textMuted
            background: Item {}
            Accessible.name: input.revealed ? I18n.t("common.hide") : I18n.t("common.show")
            onClicked: input.revealed = !input.revealed
        }
    }
}
