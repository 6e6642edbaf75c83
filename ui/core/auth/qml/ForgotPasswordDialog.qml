pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Kivo.Core

// Asks for a password-reset mail; closing it forgets everything typed.
Popup {
    id: root
    objectName: "forgotPasswordDialog"

    function openWith(email) {
        controller.email = email
        open()
    }

    parent: T.Overlay.overlay
    anchors.centerIn: parent
    width: Math.min(420, parent ? parent.width - 32 : 420)
    modal: true
    focus: true
    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    padding: 24
    onOpened: emailField.input.forceActiveFocus()
    onClosed: controller.reset()

    ForgotPasswordController { id: controller }

    background: Rectangle { radius: 16; color: "#FFFFFF" }

    contentItem: ColumnLayout {
        spacing: 14

        ColumnLayout {
            visible: !controller.sent
            spacing: 14
            Layout.fillWidth: true

            Text {
                text: I18n.t("forgot.title")
                font.pixelSize: 18
                font.weight: Font.Bold
                color: "#111827"
            }
            Text {
                Layout.fillWidth: true
                text: I18n.t("forgot.enter_email_desc")
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: "#6B7280"
            }
            FormField {
                id: emailField
                label: I18n.t("login.email")
                placeholder: I18n.t("login.email_placeholder")
                text: controller.email
                input.onTextEdited: controller.email = input.text
                onAccepted: if (controller.canSend) controller.send()
            }
            InlineError {
                message: controller.error
                messageKey: controller.errorKey
            }
            RowLayout {
                Layout.fillWidth: true
                Item { Layout.fillWidth: true }
                Button {
                    text: I18n.t("forgot.cancel")
                    flat: true
                    onClicked: root.close()
                }
                Button {
                    objectName: "sendResetButton"
                    enabled: controller.canSend
                    text: controller.sending ? I18n.t("forgot.sending") : I18n.t("forgot.send_link")
                    onClicked: controller.send()
                }
            }
        }

        ColumnLayout {
            visible: controller.sent
            spacing: 14
            Layout.fillWidth: true

            Text {
                text: I18n.t("forgot.check_email_title")
                font.pixelSize: 18
                font.weight: Font.Bold
                color: "#111827"
            }
            Text {
                Layout.fillWidth: true
                textFormat: Text.StyledText
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: "#4B5563"
                text: escaped(I18n.t("forgot.check_email_desc")) + "<b>" + escaped(controller.sentTo) + "</b>"
                      + escaped(I18n.t("forgot.check_email_desc_2"))
                function escaped(value) {
                    return value.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
                }
            }
            Button {
                Layout.alignment: Qt.AlignRight
                text: I18n.t("forgot.done")
                onClicked: root.close()
            }
        }
    }
}
