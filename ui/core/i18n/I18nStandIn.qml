pragma Singleton
import QtQuick

// Stand-in for the localisation service until it lands: English texts of the account screens only.
// Same surface as the real one (t, lang, setLanguage, getSupportedLanguages); delete at merge.
QtObject {
    id: root

    property string lang: "en-US"

    readonly property var texts: ({
        "login.welcome": "Welcome back",
        "login.subtitle": "Sign in to your merchant account",
        "register.region_label": "Region",
        "login.email": "Email Address",
        "login.email_placeholder": "you@restaurant.com",
        "login.password": "Password",
        "login.password_placeholder": "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022",
        "login.sign_in": "Sign in",
        "login.signing_in": "Signing in...",
        "login.syncing": "Syncing data...",
        "login.success": "Login successful!",
        "login.error_message": "Error: {message}",
        "login.create_account": "Create account",
        "login.forgot_password": "Forgot password?",
        "login.back_to_sign_in": "Back to sign in",
        "login.powered_by": "Powered by Kivo",
        "common.error": "Error",
        "common.close": "Close",
        "common.language": "Language",
        "common.show": "Show",
        "common.hide": "Hide",
        "common.loading": "Loading...",
        "forgot.title": "Forgot your password?",
        "forgot.enter_email_desc": "Enter the email address associated with your account and we'll send you a link to reset your password.",
        "forgot.error.empty_email": "Please enter your email address.",
        "forgot.error.failed": "Failed to send reset email.",
        "forgot.send_link": "Send reset link",
        "forgot.sending": "Sending...",
        "forgot.cancel": "Cancel",
        "forgot.check_email_title": "Check your inbox",
        "forgot.check_email_desc": "We've sent a password reset link to ",
        "forgot.check_email_desc_2": ". Click the link in the email to reset your password.",
        "forgot.done": "Done",
        "register.title": "Create account",
        "register.subtitle": "Set up your restaurant in minutes",
        "register.restaurant_name_label": "Restaurant name",
        "profile.store_name_placeholder": "e.g. Luigi's Pizza",
        "register.creating": "Creating...",
        "register.account_created": "Account created!",
        "register.check_email_title": "Check your email",
        "register.check_email_verify": "Check your email to verify your account.",
        "register.error_failed": "Registration failed",
        "register.error_message": "Error: {message}",
        "register.already_have_account": "Already have an account? Sign in",
        "reset_password.title": "Reset password",
        "reset_password.subtitle": "Enter your new password below",
        "reset_password.new_password_label": "New password",
        "reset_password.confirm_password_label": "Confirm password",
        "reset_password.passwords_match": "Passwords match",
        "reset_password.passwords_not_match": "Passwords do not match",
        "reset_password.update_button": "Update password",
        "reset_password.updating": "Updating...",
        "reset_password.updated": "Password updated!",
        "reset_password.link_expired_title": "Link expired",
        "reset_password.link_expired_desc": "This reset link is invalid or has expired. Please request a new one from the login page.",
        "reset_password.error_failed": "Failed to update password",
        "reset_password.error_message": "Error: {message}",
        "layout.logo_alt": "Kivo Merchant logo",
        "layout.public_tagline_line1": "Run your counter,",
        "layout.public_tagline_line2": "not your paperwork.",
        "layout.version_label": "v{version}",
        "layout.app_name": "Kivo Merchant"
    })

    function t(key, params) {
        let text = root.texts[key] !== undefined ? root.texts[key] : key
        if (params) {
            for (const name in params)
                text = text.split("{" + name + "}").join(String(params[name]))
        }
        return text
    }

    function getSupportedLanguages() {
        return [{ code: "en-US", name: "English" }, { code: "zh-CN", name: "\u7b80\u4f53\u4e2d\u6587" }, { code: "fr-FR", name: "Fran\u00e7ais" }]
    }

    function setLanguage(code) {
        for (const language of root.getSupportedLanguages()) {
            if (language.code === code)
                root.lang = code
        }
    }
}
