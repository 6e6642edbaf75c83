import QtQuick
import QtQuick.Controls.Basic
import Kivo.Core

// The form's main action, in the theme's primary colour.
Button {
    id: root

    implicitHeight: 42
    font.pixelSize: Theme.fontBody
    font.weight: Font.DemiBold
    contentItem: Text {
        text: root.text
        font: root.font
        color: Theme.onPrimary
        opacity: root.enabled ? 1 : 0.7
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: Theme.radius
        color: Theme.primary
        opacity: root.enabled ? (root.down ? 0.85 : 1) : 0.45
    }
}
