pragma ComponentBehavior: Bound
import QtQuick
import QtQuick.Controls.Basic
import Kivo.Core

// A select with a floating list: the trigger shows the chosen label (and its right label) or the
// placeholder; the list has the trigger's width, opens 4 px below it (above for placement "top"), is at
// most 240 px tall and takes arrows, Enter, Escape and type-ahead.
Item {
    id: root

    // Each option: value, label, and optionally description, rightLabel, disabled, style.
    property var options: []
    property var value
    property string placeholder: I18n.t("ui.select_placeholder")
    property bool disabled: false
    property string placement: "bottom"

    signal change(var value)

    readonly property int selectedIndex: {
        for (let i = 0; i < root.options.length; ++i) {
            if (root.options[i].value === root.value)
                return i
        }
        return -1
    }
    readonly property var selectedOption: root.selectedIndex >= 0 ? root.options[root.selectedIndex] : null
    readonly property bool isOpen: list.opened

    implicitWidth: 220
    implicitHeight: 40

    function openList() {
        if (root.disabled)
            return
        navigator.highlightedIndex = root.selectedIndex
        list.open()
    }

    function choose(index) {
        if (!navigator.canChoose(index))
            return
        root.change(root.options[index].value)
        list.close()
    }

    SelectNavigator {
        id: navigator
        options: root.options
    }

    Rectangle {
        id: trigger
        objectName: "selectTrigger"
        anchors.fill: parent
        radius: Theme.radius
        color: root.disabled ? Theme.surfaceMuted : Theme.surface
        border.color: list.opened ? Theme.primary : Theme.border
        opacity: root.disabled ? 0.6 : 1

        Accessible.role: Accessible.ComboBox
        Accessible.name: root.selectedOption ? root.selectedOption.label : root.placeholder

        Row {
            anchors { left: parent.left; right: chevron.left; verticalCenter: parent.verticalCenter; leftMargin: 12; rightMargin: 8 }
            spacing: 8

            Text {
                text: root.selectedOption ? root.selectedOption.label : root.placeholder
                color: root.selectedOption ? Theme.text : Theme.textSubtle
                font.pixelSize: Theme.fontBody
                elide: Text.ElideRight
                width: Math.min(implicitWidth, parent.width - (rightText.visible ? rightText.width + 8 : 0))
            }
            Text {
                id: rightText
                visible: !!root.selectedOption && !!root.selectedOption.rightLabel
                text: root.selectedOption && root.selectedOption.rightLabel ? root.selectedOption.rightLabel : ""
                color: Theme.textMuted
                font.pixelSize: Theme.fontSmall
                anchors.verticalCenter: parent.verticalCenter
            }
        }

        Icon {
            id: chevron
            anchors { right: parent.right; rightMargin: 10; verticalCenter: parent.verticalCenter }
            name: "chevron-down"
            size: 16
            color: Theme.textMuted
            rotation: list.opened ? 180 : 0
        }

        MouseArea {
            anchors.fill: parent
            enabled: !root.disabled
            cursorShape: Qt.PointingHandCursor
            onClicked: list.opened ? list.close() : root.openList()
        }
    }

    Popup {
        id: list
        objectName: "selectList"
        parent: trigger
        width: trigger.width
        height: Math.min(view.contentHeight + 8, 240)
        y: root.placement === "top" ? -height - 4 : trigger.height + 4
        padding: 4
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent

        background: Rectangle {
            radius: Theme.radius
            color: Theme.surface
            border.color: Theme.border
        }

        contentItem: ListView {
            id: view
            objectName: "selectListView"
            clip: true
            model: root.options
            currentIndex: navigator.highlightedIndex
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar { policy: view.contentHeight > view.height ? ScrollBar.AlwaysOn : ScrollBar.AsNeeded }
            focus: true

            onCurrentIndexChanged: if (currentIndex >= 0) positionViewAtIndex(currentIndex, ListView.Contain)

            Keys.onPressed: event => {
                switch (event.key) {
                case Qt.Key_Down:
                    navigator.moveDown()
                    event.accepted = true
                    return
                case Qt.Key_Up:
                    navigator.moveUp()
                    event.accepted = true
                    return
                case Qt.Key_Return:
                case Qt.Key_Enter:
                    root.choose(navigator.highlightedIndex)
                    event.accepted = true
                    return
                case Qt.Key_Escape:
                    list.close()
                    event.accepted = true
                    return
                }
                if (navigator.typeAhead(event.text, event.modifiers))
                    event.accepted = true
            }

            delegate: Rectangle {
                id: row
                required property int index
                required property var modelData

                width: view.width
                height: Math.max(36, labels.implicitHeight + 12)
                radius: Theme.radiusSmall
                color: row.index === navigator.highlightedIndex ? Theme.hover : "transparent"
                opacity: row.modelData.disabled ? 0.5 : 1

                Column {
                    id: labels
                    anchors { left: parent.left; right: right.left; verticalCenter: parent.verticalCenter; leftMargin: 10; rightMargin: 8 }
                    Text {
                        width: parent.width
                        text: row.modelData.label
                        color: Theme.text
                        font.pixelSize: Theme.fontBody
                        elide: Text.ElideRight
                    }
                    Text {
                        width: parent.width
                        visible: !!row.modelData.description
                        text: row.modelData.description ? row.modelData.description : ""
                        color: Theme.textMuted
                        font.pixelSize: Theme.fontSmall
                        wrapMode: Text.Wrap
                    }
                }

                Row {
                    id: right
                    anchors { right: parent.right; rightMargin: 10; verticalCenter: parent.verticalCenter }
                    spacing: 6
                    Text {
                        visible: !!row.modelData.rightLabel
                        text: row.modelData.rightLabel ? row.modelData.rightLabel : ""
                        color: Theme.textMuted
                        font.pixelSize: Theme.fontSmall
                        anchors.verticalCenter: parent.verticalCenter
                    }
                    Icon {
                        visible: row.index === root.selectedIndex
                        name: "check"
                        size: 16
                        color: Theme.primary
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }

                MouseArea {
                    anchors.fill: parent
                    hoverEnabled: true
                    onEntered: navigator.highlightedIndex = row.index
                    onClicked: root.choose(row.index)
                }
            }
        }
    }
}
