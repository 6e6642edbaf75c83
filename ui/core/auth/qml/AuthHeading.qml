import QtQuick
import Kivo.Core
import QtQuick.Layouts

// Logo, title and subtitle heading each account screen.
ColumnLayout {
    id: root

    property string title
    property string subtitle
    property string logoAlt: I18n.t("layout.logo_alt")

    spacing: 8
    Layout.fillWidth: true

    Image {
        Layout.alignment: Qt.AlignHCenter
        source: "qrc:/kivo/images/logo.svg"
        sourceSize: Qt.size(112, 112)
        Layout.preferredWidth: 56
        Layout.preferredHeight: 56
        Accessible.name: root.logoAlt
    }
    Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: root.title
        font.pixelSize: 24
        font.weight: Font.Bold
        color: Theme.text
    }
    Text {
        Layout.fillWidth: true
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
        text: root.subtitle
        font.pixelSize: 14
        color: Theme.textMuted
    }
}
