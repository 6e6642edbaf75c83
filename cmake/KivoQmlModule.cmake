# kivo_add_qml_module(TARGET URI uri [QML_FILES ...] [SOURCES ...] [RESOURCES ...] [DEPENDENCIES ...] [LIBS ...])
# One static library plus its QML module; the executable links TARGETplugin and imports it by URI.
function(kivo_add_qml_module target)
  cmake_parse_arguments(ARG "" "URI" "QML_FILES;SOURCES;RESOURCES;DEPENDENCIES;LIBS" ${ARGN})
  string(REPLACE "." "/" uri_path "${ARG_URI}")
  qt_add_library(${target} STATIC)
  qt_add_qml_module(${target}
    URI ${ARG_URI}
    VERSION 1.0
    RESOURCE_PREFIX /qt/qml
    OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/qml/${uri_path}"
    QML_FILES ${ARG_QML_FILES}
    SOURCES ${ARG_SOURCES}
    RESOURCES ${ARG_RESOURCES}
    DEPENDENCIES QtQuick ${ARG_DEPENDENCIES})
  # The generated type registration includes headers by bare name.
  set(header_dirs "${CMAKE_CURRENT_SOURCE_DIR}")
  foreach(source IN LISTS ARG_SOURCES)
    if(source MATCHES "\\.h$")
      get_filename_component(dir "${CMAKE_CURRENT_SOURCE_DIR}/${source}" DIRECTORY)
      list(APPEND header_dirs "${dir}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES header_dirs)
  target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}" PRIVATE ${header_dirs})
  target_link_libraries(${target} PUBLIC Qt6::Core Qt6::Gui Qt6::Qml Qt6::Quick ${ARG_LIBS})
  # Warnings apply to our own sources only: the QML compiler's generated code trips -Wshadow.
  foreach(source IN LISTS ARG_SOURCES)
    if(source MATCHES "\\.cpp$")
      set_property(SOURCE "${source}" APPEND PROPERTY COMPILE_OPTIONS ${KIVO_WARNING_FLAGS})
    endif()
  endforeach()
  target_compile_definitions(${target} PRIVATE QT_NO_URL_CAST_FROM_STRING QT_USE_QSTRINGBUILDER)
endfunction()
