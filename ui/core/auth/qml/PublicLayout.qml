pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Kivo.Core

// Sign-in, registration and set-up screens: a brand half and the screen, with language and close.
Item {
    id: root
    objectName: "publicLayout"

    required property url page
    signal toastRequested(string text, string type)

    RowLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "brandPanel"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: "#0F172A"

            ColumnLayout {
                anchors.centerIn: parent
                width: parent.width * 0.7
                spacing: 16

                Image {
                    source: "qrc:/kivo/images/logo.svg"
                    sourceSize: Qt.size(160, 160)
                    Layout.preferredWidth: 80
                    Layout.preferredHeight: 80
                    Accessible.name: I18n.t("layout.logo_alt")
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("layout.public_tagline_line1")
                    wrapMode: Text.Wrap
                    font.pixelSize: 30
                    font.weight: Font.Bold
                    color: Theme.onPrimary
                }
                Text {
                    Layout.fillWidth: true
                    text: I18n.t("layout.public_tagline_line2")
                    wrapMode: Text.Wrap
                    font.pixelSize: 30
                    font.weight: Font.Bold
                    color: Theme.primary
                }
                Text {
                    objectName: "versionLabel"
                    text: I18n.t("layout.version_label", { version: "1.2.0" })
                    font.pixelSize: 12
                    color: "#94A3B8"
                }
            }

            Text {
                objectName: "closingNotice"
                anchors.bottom: parent.bottom
                anchors.bottomMargin: 24
                anchors.horizontalCenter: parent.horizontalCenter
                text: "© " + new Date().getFullYear() + " " + I18n.t("layout.app_name") + ". " + I18n.t("about.rights_reserved")
                font.pixelSize: 11
                color: "#64748B"
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.preferredWidth: 1
            color: Theme.background

            Flickable {
                anchors.fill: parent
                contentHeight: Math.max(height, pageLoader.implicitHeight + 96)
                clip: true

                Loader {
                    id: pageLoader
                    objectName: "publicPage"
                    anchors.centerIn: parent
                    width: Math.min(420, parent.width - 48)
                    source: root.page
                }
                Connections {
                    target: pageLoader.item
                    ignoreUnknownSignals: true
                    function onToastRequested(text: string, type: string) { root.toastRequested(text, type) }
                }
            }

            Row {
                anchors { top: parent.top; right: parent.right; margins: 12 }
                spacing: 4

                ToolButton {
                    id: languageButton
                    objectName: "languageButton"
                    implicitWidth: 36
                    implicitHeight: 36
                    contentItem: Item { Icon { anchors.centerIn: parent; name: "globe"; color: Theme.textMuted; size: 18 } }
                    background: Rectangle { radius: Theme.radius; color: languageButton.hovered ? Theme.hover : "transparent" }
                    Accessible.name: I18n.t("common.language")
                    ToolTip.visible: hovered
                    ToolTip.text: I18n.t("common.language")
                    onClicked: languageMenu.open()

                    Menu {
                        id: languageMenu
                        y: languageButton.height
                        Repeater {
                            model: I18n.getSupportedLanguages()
                            delegate: MenuItem {
                                required property var modelData
                                text: modelData.name
                                checkable: true
                                checked: I18n.lang === modelData.code
                                highlighted: checked
                                onTriggered: {
                                    I18n.setLanguage(modelData.code)
                                    languageMenu.close()
                                }
                            }
                        }
                    }
                }
                ToolButton {
                    id: closeButton
                    objectName: "publicCloseButton"
                    implicitWidth: 36
                    implicitHeight: 36
                    contentItem: Item { Icon { anchors.centerIn: parent; name: "x"; color: Theme.textMuted; size: 18 } }
                    background: Rectangle { radius: Theme.radius; color: closeButton.hovered ? Theme.hover : "transparent" }
                    Accessible.name: I18n.t("common.close")
                    ToolTip.visible: hovered
                    ToolTip.text: I18n.t("common.close")
                    onClicked: Host.invoke("close_window", {})
                }
            }
        }
    }
}
