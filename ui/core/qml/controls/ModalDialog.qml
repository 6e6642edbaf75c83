pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Kivo.Core

// The frame of every dialog: a dimmed overlay over the window and a panel with header, body and footer.
// The owner drives `open`; Escape, an overlay click and the close button ask it through closeRequested(),
// except while `busy`. The panel slides up when opening (500 ms) and down when closing (300 ms); a press in
// its top strip or header drags it, and on release it is kept inside the window.
Item {
    id: root

    property bool open: false
    property bool busy: false
    // The owner handles closing: shows the close button.
    property bool closable: true
    property bool draggable: true
    property string title: ""
    property real panelWidth: 480
    property real panelMaxHeight: root.height - 48

    default property alias body: bodySlot.data
    property alias header: headerSlot.data
    property alias footer: footerSlot.data

    signal closeRequested()

    readonly property bool shown: root.open || closeAnimation.running
    readonly property real stripHeight: 48

    property real dragX: 0
    property real dragY: 0
    property real slide: 0

    parent: T.Overlay.overlay
    anchors.fill: parent
    visible: root.shown
    z: 1000

    function requestClose() {
        if (!root.busy)
            root.closeRequested()
    }

    onOpenChanged: {
        if (root.open) {
            closeAnimation.stop()
            root.dragX = 0
            root.dragY = 0
            openAnimation.restart()
            panel.forceActiveFocus()
        } else {
            openAnimation.stop()
            closeAnimation.restart()
        }
    }

    ParallelAnimation {
        id: openAnimation
        NumberAnimation { target: overlay; property: "opacity"; from: 0; to: 1; duration: 300 }
        NumberAnimation { target: root; property: "slide"; from: root.height; to: 0; duration: 500; easing.type: Easing.OutCubic }
    }

    ParallelAnimation {
        id: closeAnimation
        NumberAnimation { target: overlay; property: "opacity"; to: 0; duration: 200 }
        NumberAnimation { target: root; property: "slide"; to: root.height; duration: 300; easing.type: Easing.InCubic }
    }

    Rectangle {
        id: overlay
        objectName: "modalOverlay"
        anchors.fill: parent
        color: Theme.overlay
        opacity: 0

        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            onClicked: root.requestClose()
            onWheel: wheel => wheel.accepted = true
        }
    }

    FocusScope {
        id: panel
        objectName: "modalPanel"

        width: Math.min(root.panelWidth, root.width - 32)
        height: Math.min(sections.implicitHeight, root.panelMaxHeight)
        x: (root.width - width) / 2 + root.dragX
        y: (root.height - height) / 2 + root.dragY + root.slide

        Keys.onEscapePressed: event => {
            event.accepted = true
            root.requestClose()
        }

        function clampInside() {
            const left = (root.width - width) / 2
            const top = (root.height - height) / 2
            root.dragX = Math.max(-left, Math.min(left, root.dragX))
            root.dragY = Math.max(-top, Math.min(top, root.dragY))
        }

        Rectangle {
            anchors.fill: parent
            radius: Theme.radiusLarge
            color: Theme.surface
            border.color: Theme.border
        }

        // Swallows presses so they do not reach the overlay.
        MouseArea {
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
        }

        MouseArea {
            id: dragArea
            objectName: "modalDragStrip"
            anchors { left: parent.left; right: parent.right; top: parent.top }
            height: Math.max(root.stripHeight, headerArea.height)
            enabled: root.draggable
            cursorShape: pressed ? Qt.ClosedHandCursor : Qt.ArrowCursor
            property point start
            property real startX
            property real startY
            onPressed: mouse => {
                start = mapToItem(root, mouse.x, mouse.y)
                startX = root.dragX
                startY = root.dragY
            }
            onPositionChanged: mouse => {
                const at = mapToItem(root, mouse.x, mouse.y)
                root.dragX = startX + at.x - start.x
                root.dragY = startY + at.y - start.y
            }
            onReleased: panel.clampInside()
        }

        Column {
            id: sections
            width: parent.width

            Item {
                id: headerArea
                width: parent.width
                height: Math.max(headerRow.implicitHeight + 32, root.title.length > 0 || headerSlot.children.length > 0 || root.closable ? root.stripHeight : 0)

                Row {
                    id: headerRow
                    anchors { left: parent.left; right: closeButton.left; verticalCenter: parent.verticalCenter; leftMargin: 20; rightMargin: 8 }
                    spacing: 8

                    Text {
                        visible: root.title.length > 0
                        text: root.title
                        color: Theme.text
                        font.pixelSize: Theme.fontLarge
                        font.weight: Font.DemiBold
                        elide: Text.ElideRight
                        width: Math.min(implicitWidth, headerRow.width)
                    }

                    Item {
                        id: headerSlot
                        implicitWidth: childrenRect.width
                        implicitHeight: childrenRect.height
                        width: implicitWidth
                        height: implicitHeight
                    }
                }

                ToolButton {
                    id: closeButton
                    objectName: "modalCloseButton"
                    visible: root.closable
                    enabled: !root.busy
                    anchors { right: parent.right; top: parent.top; margins: 8 }
                    width: 32
                    height: 32
                    Accessible.name: I18n.t("common.close")
                    onClicked: root.requestClose()
                    contentItem: Icon { name: "x"; size: 18; color: Theme.textMuted }
                    background: Rectangle {
                        radius: Theme.radius
                        color: closeButton.hovered ? Theme.hover : "transparent"
                    }
                }
            }

            Flickable {
                id: bodyArea
                width: parent.width
                height: Math.min(bodySlot.childrenRect.height + 8,
                                 root.panelMaxHeight - headerArea.height - footerArea.height)
                contentHeight: bodySlot.childrenRect.height
                clip: true
                boundsBehavior: Flickable.StopAtBounds

                Item {
                    id: bodySlot
                    x: 20
                    width: bodyArea.width - 40
                    height: childrenRect.height
                }
            }

            Item {
                id: footerArea
                width: parent.width
                height: footerSlot.children.length > 0 ? footerSlot.childrenRect.height + 32 : 0

                Item {
                    id: footerSlot
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter; leftMargin: 20; rightMargin: 20 }
                    height: childrenRect.height
                }
            }
        }
    }
}
