pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Kivo.Core

// The main window's root until the application shell takes over: its own title bar and an empty body.
Rectangle {
    id: root
    objectName: "appRoot"
    color: "#F9FAFB"

    Rectangle {
        id: titleBar
        objectName: "titleBar"
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 40
        color: "#FFFFFF"

        MouseArea {
            anchors.fill: parent
            onPressed: HostWindow.startMove()
            onDoubleClicked: Host.invoke("toggle_maximize_window", {})
        }

        Text {
            anchors { left: parent.left; leftMargin: 16; verticalCenter: parent.verticalCenter }
            text: "Kivo Merchant"
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: "#111827"
        }

        Row {
            anchors { right: parent.right; top: parent.top; bottom: parent.bottom }
            Repeater {
                model: [
                    { name: "minimize", glyph: "\u2013", command: "minimize_window" },
                    { name: "maximize", glyph: HostWindow.maximized ? "\u2750" : "\u25A1", command: "toggle_maximize_window" },
                    { name: "close", glyph: "\u2715", command: "close_window" }
                ]
                delegate: ToolButton {
                    required property var modelData
                    objectName: "titleBar_" + modelData.name
                    width: 46
                    height: titleBar.height
                    text: modelData.glyph
                    onClicked: Host.invoke(modelData.command, {})
                }
            }
        }
    }

    function showToast(text: string, type: string) {
        Toasts.showToast(text, type)
    }

    Item {
        id: body
        objectName: "routeBody"
        anchors { left: parent.left; right: parent.right; top: titleBar.bottom; bottom: parent.bottom }

        PublicLayout {
            anchors.fill: parent
            visible: Router.layout === "public"
            page: Router.layout === "public" ? Router.page : ""
            onToastRequested: (text, type) => root.showToast(text, type)
        }

        Loader {
            id: applicationPage
            objectName: "applicationPage"
            anchors.fill: parent
            active: Router.layout === "application"
            source: Router.page
        }
    }

    ToastHost {}
}
