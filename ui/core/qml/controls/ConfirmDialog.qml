pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Kivo.Core

// Confirmation of a risky action. Cancel reports cancel() and then asks to close; Confirm reports confirm()
// only, and the owner closes. While `isLoading` both buttons are disabled and the dialog cannot be closed.
ModalDialog {
    id: root

    property string description: ""
    property string confirmText: I18n.t("ui.confirm_default")
    property string cancelText: I18n.t("ui.cancel_default")
    // "primary", "danger" or "warning"
    property string variant: "primary"
    property bool isLoading: false

    signal confirm()
    signal cancel()
    signal openChange(bool open)

    busy: root.isLoading
    panelWidth: 420
    onCloseRequested: root.openChange(false)

    Text {
        width: parent.width
        text: root.description
        visible: root.description.length > 0
        color: Theme.textMuted
        font.pixelSize: Theme.fontBody
        wrapMode: Text.Wrap
    }

    footer: Row {
        anchors.right: parent.right
        spacing: 8

        Button {
            id: cancelButton
            objectName: "confirmDialogCancel"
            text: root.cancelText
            enabled: !root.isLoading
            onClicked: {
                root.cancel()
                root.openChange(false)
            }
            contentItem: Text {
                text: cancelButton.text
                color: Theme.text
                font.pixelSize: Theme.fontBody
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
            }
            background: Rectangle {
                implicitWidth: 96
                implicitHeight: 38
                radius: Theme.radius
                color: cancelButton.hovered ? Theme.hover : Theme.surface
                border.color: Theme.border
                opacity: cancelButton.enabled ? 1 : 0.5
            }
        }

        Button {
            id: confirmButton
            objectName: "confirmDialogConfirm"
            text: root.isLoading ? I18n.t("ui.processing") : root.confirmText
            enabled: !root.isLoading
            onClicked: root.confirm()
            contentItem: Item {
                implicitWidth: confirmRow.implicitWidth
                implicitHeight: confirmRow.implicitHeight
                Row {
                    id: confirmRow
                    anchors.centerIn: parent
                    spacing: 8
                    Spinner {
                        anchors.verticalCenter: parent.verticalCenter
                        visible: root.isLoading
                        size: "small"
                        light: true
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: confirmButton.text
                        color: Theme.onPrimary
                        font.pixelSize: Theme.fontBody
                        font.weight: Font.Medium
                    }
                }
            }
            background: Rectangle {
                implicitWidth: 96
                implicitHeight: 38
                radius: Theme.radius
                color: Theme.variantColor(root.variant)
                opacity: confirmButton.enabled ? (confirmButton.hovered ? 0.9 : 1) : 0.6
            }
        }
    }
}
