pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kivo.Core

// Asks for a password-reset mail; closing it forgets everything typed.
ModalDialog {
    id: root
    objectName: "forgotPasswordDialog"

    function openWith(email: string) {
        controller.email = email
        root.open = true
    }

    function close() {
        root.open = false
        controller.reset()
    }

    panelWidth: 420
    onCloseRequested: root.close()
    onOpenChanged: if (root.open) emailField.input.forceActiveFocus()

    ForgotPasswordController { id: controller }

    ColumnLayout {
        width: parent ? parent.width : 0
        spacing: 14

        ColumnLayout {
            visible: !controller.sent
            spacing: 14
            Layout.fillWidth: true

            Text {
                text: I18n.t("forgot.title")
                font.pixelSize: Theme.fontLarge
                font.weight: Font.Bold
                color: Theme.text
            }
            Text {
                Layout.fillWidth: true
                text: I18n.t("forgot.enter_email_desc")
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontBody
                color: Theme.textMuted
            }
            FormField {
                id: emailField
                objectName: "forgotEmailField"
                label: I18n.t("login.email")
                placeholder: I18n.t("login.email_placeholder")
                text: controller.email
                input.onTextEdited: controller.email = emailField.input.text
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
            objectName: "forgotSentView"
            visible: controller.sent
            spacing: 14
            Layout.fillWidth: true

            Text {
                text: I18n.t("forgot.check_email_title")
                font.pixelSize: Theme.fontLarge
                font.weight: Font.Bold
                color: Theme.text
            }
            Text {
                Layout.fillWidth: true
                textFormat: Text.StyledText
                wrapMode: Text.Wrap
                font.pixelSize: Theme.fontBody
                color: Theme.textMuted
                text: escaped(I18n.t("forgot.check_email_desc")) + "<b>" + escaped(controller.sentTo) + "</b>"
                      + escaped(I18n.t("forgot.check_email_desc_2"))
                function escaped(value: string): string {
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
