import QtQuick
import Kivo.Core
import QtQuick.Layouts

// The inline error under a form: a service message as is, or a localised fallback.
Rectangle {
    id: root

    property string message
    property string messageKey

    readonly property string shownText: message !== "" ? message : (messageKey !== "" ? I18n.t(messageKey) : "")

    objectName: "inlineError"
    visible: shownText !== ""
    Layout.fillWidth: true
    implicitHeight: label.implicitHeight + 16
    radius: 8
    color: Qt.rgba(Theme.danger.r, Theme.danger.g, Theme.danger.b, 0.08)
    border.color: Qt.rgba(Theme.danger.r, Theme.danger.g, Theme.danger.b, 0.3)

    Text {
        id: label
        anchors { fill: parent; margins: 8 }
        text: root.shownText
        wrapMode: Text.Wrap
        font.pixelSize: 13
        color: Theme.danger
    }
}
