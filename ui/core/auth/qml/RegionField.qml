pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kivo.Core

// The region choice of the sign-in and registration screens.
ColumnLayout {
    id: root

    required property RegionSelectorController selector

    spacing: 6
    Layout.fillWidth: true

    Text {
        text: I18n.t("register.region_label")
        font.pixelSize: 13
        font.weight: Font.Medium
        color: "#374151"
    }

    ComboBox {
        id: combo
        objectName: "regionSelect"
        Layout.fillWidth: true
        model: root.selector.regions
        textRole: "label"
        valueRole: "value"
        currentIndex: {
            const list = root.selector.regions
            for (let i = 0; i < list.length; ++i) {
                if (list[i].value === root.selector.selected)
                    return i
            }
            return -1
        }
        onActivated: root.selector.selected = currentValue
        delegate: ItemDelegate {
            required property var modelData
            required property int index
            width: combo.width
            highlighted: combo.highlightedIndex === index
            contentItem: Column {
                Text { text: modelData.label; font.pixelSize: 14; color: "#111827" }
                Text { text: modelData.description; font.pixelSize: 11; color: "#6B7280" }
            }
        }
    }
}
