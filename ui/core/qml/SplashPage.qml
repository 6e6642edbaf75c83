pragma ComponentBehavior: Bound
import QtQuick

// The splash page: logo, name and a loading line, faded in once the first frames are on screen.
Rectangle {
    id: root
    objectName: "splashPage"
    width: 540
    height: 360
    gradient: Gradient {
        GradientStop { position: 0.0; color: "#FFFFFF" }
        GradientStop { position: 1.0; color: "#EEF0F4" }
    }

    property bool ready: false
    opacity: ready ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 400; easing.type: Easing.OutCubic } }

    // A faint colour wash that drifts slowly across the page.
    Rectangle {
        id: wash
        anchors.fill: parent
        opacity: 0.10
        property real shift: 0
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: "#3B82F6" }
            GradientStop { position: 0.5 + 0.4 * Math.sin(wash.shift * Math.PI * 2); color: "#8B5CF6" }
            GradientStop { position: 1.0; color: "#EC4899" }
        }
        NumberAnimation on shift { from: 0; to: 1; duration: 8000; loops: Animation.Infinite }
    }

    Column {
        anchors.centerIn: parent
        spacing: 14

        Image {
            id: logo
            objectName: "splashLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            source: "qrc:/kivo/images/logo.svg"
            width: 92
            height: 92
            sourceSize: Qt.size(184, 184)
            fillMode: Image.PreserveAspectFit
            smooth: true
            Accessible.role: Accessible.Graphic
            Accessible.name: "Kivo Logo"
            property real floatOffset: 0
            transform: Translate { y: logo.floatOffset }
            SequentialAnimation on floatOffset {
                loops: Animation.Infinite
                NumberAnimation { from: 0; to: -8; duration: 1500; easing.type: Easing.InOutSine }
                NumberAnimation { from: -8; to: 0; duration: 1500; easing.type: Easing.InOutSine }
            }
        }

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Kivo Merchant"
            font.pixelSize: 26
            font.weight: Font.DemiBold
            color: "#111827"
        }

        Rectangle {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 56
            height: 4
            radius: 2
            gradient: Gradient {
                orientation: Gradient.Horizontal
                GradientStop { position: 0.0; color: "#3B82F6" }
                GradientStop { position: 1.0; color: "#8B5CF6" }
            }
        }

        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Loading..."
            font.pixelSize: 14
            color: "#6B7280"
        }

        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 8
            Repeater {
                model: 3
                delegate: Rectangle {
                    id: dot
                    required property int index
                    width: 8
                    height: 8
                    radius: 4
                    color: "#6366F1"
                    property real bounce: 0
                    transform: Translate { y: dot.bounce }
                    SequentialAnimation on bounce {
                        loops: Animation.Infinite
                        PauseAnimation { duration: dot.index * 160 }
                        NumberAnimation { from: 0; to: -8; duration: 300; easing.type: Easing.OutQuad }
                        NumberAnimation { from: -8; to: 0; duration: 300; easing.type: Easing.InQuad }
                        PauseAnimation { duration: (2 - dot.index) * 160 + 200 }
                    }
                }
            }
        }
    }

    // Fade in only after two frames, so the first paint is never a half-laid-out page.
    property int framesSeen: 0
    FrameAnimation {
        running: !root.ready
        onTriggered: {
            root.framesSeen += 1
            if (root.framesSeen >= 2)
                root.ready = true
        }
    }
}
