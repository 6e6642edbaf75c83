pragma ComponentBehavior: Bound
import QtQuick
import Kivo.Core

// Three bouncing dots, started 0, 150 and 300 ms apart on a 0.6 s cycle.
// size: "small", "medium", "large" or "text" (follows `textPixelSize`); light draws white dots.
Row {
    id: root

    property string size: "medium"
    property bool light: false
    property color color: root.light ? "#FFFFFF" : Theme.primary
    property int textPixelSize: Theme.fontBody

    readonly property real dot: {
        switch (root.size) {
        case "small": return 4
        case "large": return 10
        case "text": return Math.max(3, Math.round(root.textPixelSize * 0.35))
        default: return 6
        }
    }

    spacing: root.dot * 0.6
    height: root.dot * 3
    Accessible.role: Accessible.Indicator
    Accessible.name: "Loading"

    Repeater {
        model: 3
        delegate: Item {
            id: slot
            required property int index
            width: root.dot
            height: root.height

            Rectangle {
                id: ball
                width: root.dot
                height: root.dot
                radius: root.dot / 2
                color: root.color
                y: slot.height - root.dot

                SequentialAnimation on y {
                    loops: Animation.Infinite
                    PauseAnimation { duration: slot.index * 150 }
                    SequentialAnimation {
                        loops: Animation.Infinite
                        NumberAnimation { to: 0; duration: 150; easing.type: Easing.OutQuad }
                        NumberAnimation { to: slot.height - root.dot; duration: 150; easing.type: Easing.InQuad }
                        PauseAnimation { duration: 300 }
                    }
                }
            }
        }
    }
}
