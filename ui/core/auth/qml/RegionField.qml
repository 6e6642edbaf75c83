pragma ComponentBehavior: Bound
import QtQuick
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
        color: Theme.text
    }

    Select {
        objectName: "regionSelect"
        Layout.fillWidth: true
        options: root.selector.regions
        value: root.selector.selected
        onChange: value => root.selector.selected = value
    }
}
