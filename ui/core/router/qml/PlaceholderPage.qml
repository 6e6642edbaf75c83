import QtQuick
import Kivo.Core

// Holds a route until its screen lands. It reads the merchant like every application screen, which
// sends a signed-out user to "/login".
Item {
    id: root
    objectName: "placeholderPage"

    MerchantState { id: merchant }
    // After the page is in place: the check may navigate, which must not happen while the loader
    // is still deciding what to show.
    Component.onCompleted: Qt.callLater(merchant.refetch)

    Column {
        anchors.centerIn: parent
        spacing: 12
        opacity: 0.6

        Image {
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/kivo/images/logo.svg"
            sourceSize: Qt.size(128, 128)
            width: 64
            height: 64
            Accessible.name: I18n.t("layout.logo_alt")
        }
        Text {
            objectName: "placeholderMerchant"
            anchors.horizontalCenter: parent.horizontalCenter
            text: merchant.merchant && merchant.merchant.name ? merchant.merchant.name : I18n.t("layout.app_name")
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: Theme.textMuted
        }
    }
}
