pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kivo.Core

// Password reset ("/reset-password"): needs the recovery session a reset link establishes.
ColumnLayout {
    id: root
    objectName: "resetPasswordPage"

    signal toastRequested(string text, string type)

    // Enter anywhere in the form submits, under the same condition as the button; fields take it first.
    Keys.onReturnPressed: (event) => { if (controller.canSubmit) controller.submit(); event.accepted = true }
    Keys.onEnterPressed: (event) => { if (controller.canSubmit) controller.submit(); event.accepted = true }

    spacing: 16

    ResetPasswordController {
        id: controller
        objectName: "resetPasswordController"
        onToast: (key, message, type) => root.toastRequested(I18n.t(key, { message: message }), type)
    }

    Component.onCompleted: controller.start()

    AuthHeading {
        Layout.fillWidth: true
        title: I18n.t("reset_password.title")
        subtitle: I18n.t("reset_password.subtitle")
    }

    ColumnLayout {
        objectName: "expiredView"
        visible: !controller.checking && !controller.hasSession
        spacing: 12
        Layout.fillWidth: true

        Text {
            text: I18n.t("reset_password.link_expired_title")
            font.pixelSize: 16
            font.weight: Font.Bold
            color: Theme.text
        }
        Text {
            Layout.fillWidth: true
            text: I18n.t("reset_password.link_expired_desc")
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: Theme.textMuted
        }
        LinkText {
            text: I18n.t("login.back_to_sign_in")
            route: "/login"
        }
    }

    ColumnLayout {
        visible: controller.hasSession
        spacing: 16
        Layout.fillWidth: true

        FormField {
            objectName: "newPasswordField"
            label: I18n.t("reset_password.new_password_label")
            password: true
            text: controller.newPassword
            input.onTextEdited: controller.newPassword = input.text
            onAccepted: if (controller.canSubmit) controller.submit()
        }
        FormField {
            objectName: "confirmPasswordField"
            label: I18n.t("reset_password.confirm_password_label")
            password: true
            text: controller.confirmPassword
            input.onTextEdited: controller.confirmPassword = input.text
            onAccepted: if (controller.canSubmit) controller.submit()
        }
        Text {
            objectName: "matchLine"
            visible: controller.matchKey !== ""
            text: controller.matchKey !== "" ? I18n.t(controller.matchKey) : ""
            font.pixelSize: 12
            color: controller.matchKey === "reset_password.passwords_match" ? Theme.success : Theme.danger
        }
        InlineError {
            message: controller.error
            messageKey: controller.errorKey
        }
        PrimaryButton {
            objectName: "updatePasswordButton"
            Layout.fillWidth: true
            enabled: controller.canSubmit
            text: I18n.t(controller.buttonKey)
            onClicked: controller.submit()
        }
        LinkText {
            Layout.alignment: Qt.AlignHCenter
            text: I18n.t("login.back_to_sign_in")
            route: "/login"
        }
    }
}
