pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kivo.Core

// Sign-in ("/" and "/login").
ColumnLayout {
    id: root
    objectName: "loginPage"

    signal toastRequested(string text, string type)

    // Enter anywhere in the form submits, under the same condition as the button; fields take it first.
    Keys.onReturnPressed: (event) => { if (controller.canSubmit) controller.submit(); event.accepted = true }
    Keys.onEnterPressed: (event) => { if (controller.canSubmit) controller.submit(); event.accepted = true }

    spacing: 16

    LoginController {
        id: controller
        objectName: "loginController"
        region: regions.selected
        onToast: (key, message, type) => root.toastRequested(I18n.t(key, { message: message }), type)
    }
    RegionSelectorController { id: regions }

    Component.onCompleted: {
        regions.start()
        controller.start()
    }
    Component.onDestruction: regions.stop()

    AuthHeading {
        Layout.fillWidth: true
        title: I18n.t("login.welcome")
        subtitle: I18n.t("login.subtitle")
        logoAlt: "Kivo Logo"
    }

    RegionField { selector: regions }

    FormField {
        objectName: "emailField"
        label: I18n.t("login.email")
        placeholder: I18n.t("login.email_placeholder")
        text: controller.email
        input.onTextEdited: controller.email = input.text
        onAccepted: controller.submit()
    }

    FormField {
        objectName: "passwordField"
        label: I18n.t("login.password")
        placeholder: I18n.t("login.password_placeholder")
        password: true
        text: controller.password
        input.onTextEdited: controller.password = input.text
        onAccepted: controller.submit()
    }

    InlineError {
        message: controller.error
        messageKey: controller.errorKey
    }

    PrimaryButton {
        objectName: "signInButton"
        Layout.fillWidth: true
        enabled: controller.canSubmit
        text: I18n.t(controller.buttonKey)
        onClicked: controller.submit()
    }

    RowLayout {
        Layout.fillWidth: true
        LinkText {
            objectName: "createAccountLink"
            text: I18n.t("login.create_account")
            route: "/register"
        }
        Item { Layout.fillWidth: true }
        LinkText {
            objectName: "forgotPasswordButton"
            text: I18n.t("login.forgot_password")
            onActivated: forgot.openWith(controller.email.trim())
        }
    }

    Text {
        Layout.alignment: Qt.AlignHCenter
        text: I18n.t("login.powered_by")
        font.pixelSize: 11
        color: Theme.textSubtle
    }

    ForgotPasswordDialog {
        id: forgot
    }
}
