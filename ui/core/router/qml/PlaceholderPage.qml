import QtQuick
import Kivo.Core

// Holds a route until its screen lands. It reads the merchant like every application screen, which
// sends a signed-out user to "/login".
Item {
    id: root
    objectName: "placeholderPage"

    MerchantState { id: merchant }
    Component.onCompleted: merchant.refetch()
}
