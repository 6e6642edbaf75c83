# kivo_add_qml_module(TARGET URI uri [QML_FILES ...] [SOURCES ...] [RESOURCES ...] [DEPENDENCIES ...])
# One static library plus its QML module; the executable links TARGETplugin and imports it by URI.
function(kivo_add_qml_module target)
  cmake_parse_arguments(ARG "" "URI" "QML_FILES;SOURCES;RESOURCES;DEPENDENCIES;LIBS" ${ARGN})
  qt_add_library(${target} STATIC)
  qt_add_qml_module(${target}
    URI ${ARG_URI}
    VERSION 1.0
    RESOURCE_PREFIX /qt/qml
    QML_FILES ${ARG_QML_FILES}
    SOURCES ${ARG_SOURCES}
    RESOURCES ${ARG_RESOURCES}
    DEPENDENCIES QtQuick ${ARG_DEPENDENCIES})
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
  target_link_libraries(${target} PUBLIC Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick ${ARG_LIBS}
                                    PRIVATE kivo_warnings)
endfunction()
