pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kivo.Core

// Registration ("/register").
ColumnLayout {
    id: root
    objectName: "registerPage"

    signal toastRequested(string text, string type)

    // Enter anywhere in the form submits, under the same condition as the button; fields take it first.
    Keys.onReturnPressed: (event) => { if (controller.canSubmit) controller.submit(); event.accepted = true }
    Keys.onEnterPressed: (event) => { if (controller.canSubmit) controller.submit(); event.accepted = true }

    spacing: 16

    RegisterController {
        id: controller
        objectName: "registerController"
        region: regions.selected
        onToast: (key, message, type) => root.toastRequested(I18n.t(key, { message: message }), type)
    }
    RegionSelectorController { id: regions }

    Component.onCompleted: regions.start()
    Component.onDestruction: regions.stop()

    AuthHeading {
        Layout.fillWidth: true
        title: controller.confirmationShown ? I18n.t("register.check_email_title") : I18n.t("register.title")
        subtitle: controller.confirmationShown ? I18n.t("register.check_email_verify") : I18n.t("register.subtitle")
    }

    ColumnLayout {
        visible: !controller.confirmationShown
        spacing: 16
        Layout.fillWidth: true

        RegionField { selector: regions }
        FormField {
            objectName: "restaurantNameField"
            label: I18n.t("register.restaurant_name_label")
            placeholder: I18n.t("profile.store_name_placeholder")
            text: controller.restaurantName
            input.onTextEdited: controller.restaurantName = input.text
            onAccepted: controller.submit()
        }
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
            objectName: "createButton"
            Layout.fillWidth: true
            enabled: controller.canSubmit
            text: I18n.t(controller.buttonKey)
            onClicked: controller.submit()
        }
        LinkText {
            Layout.alignment: Qt.AlignHCenter
            text: I18n.t("register.already_have_account")
            route: "/login"
        }
    }

    LinkText {
        visible: controller.confirmationShown
        Layout.alignment: Qt.AlignHCenter
        text: I18n.t("login.back_to_sign_in")
        route: "/login"
    }
}
