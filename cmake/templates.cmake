# The template folder compiled into the program: a generated source holds
# every file under templates/ (see embed_templates.cmake) and is rebuilt
# whenever one of them changes.
file(GLOB_RECURSE TESSARO_TEMPLATE_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/templates/*)
set(TESSARO_EMBEDDED_SRC ${CMAKE_BINARY_DIR}/generated/embedded_templates.cpp)
add_custom_command(
  OUTPUT ${TESSARO_EMBEDDED_SRC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND ${CMAKE_COMMAND} -DTEMPLATE_DIR=${CMAKE_SOURCE_DIR}/templates -DOUTPUT=${TESSARO_EMBEDDED_SRC}
          -P ${CMAKE_SOURCE_DIR}/cmake/embed_templates.cmake
  DEPENDS ${TESSARO_TEMPLATE_FILES} ${CMAKE_SOURCE_DIR}/cmake/embed_templates.cmake
  COMMENT "Embedding templates")
add_library(tessaro_templates STATIC ${TESSARO_EMBEDDED_SRC})
target_include_directories(tessaro_templates PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(tessaro_templates PUBLIC tessaro_jinja)

get_target_property(_reporting_type tessaro_reporting TYPE)
if(_reporting_type STREQUAL "INTERFACE_LIBRARY")
  target_link_libraries(tessaro_reporting INTERFACE tessaro_templates)
else()
  target_link_libraries(tessaro_reporting PUBLIC tessaro_templates)
endif()
if(TARGET test_jinja)
  target_link_libraries(test_jinja PRIVATE tessaro_templates)
endif()
