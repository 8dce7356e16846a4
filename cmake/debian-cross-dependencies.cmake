# Dependencies of the Windows cross build on Debian. Debian ships no Windows builds of them, but
# spdlog, fmt and nlohmann-json work as headers only and GoogleTest builds from its sources
# (package googletest). Their headers are reached through a folder of links, never through
# /usr/include, whose C library headers are Linux's. libmosquitto's header is plain C: the
# broker session compiles against it, and links only where a Windows build of the library is.

set(debian_headers ${CMAKE_BINARY_DIR}/debian-headers)
file(MAKE_DIRECTORY ${debian_headers})
foreach(entry spdlog fmt nlohmann mosquitto.h)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} is missing; run scripts/setup")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${debian_headers}/${entry} SYMBOLIC)
endforeach()

add_library(debian_headers INTERFACE)
target_include_directories(debian_headers SYSTEM INTERFACE ${debian_headers})

add_library(debian_headers_spdlog INTERFACE)
add_library(spdlog::spdlog ALIAS debian_headers_spdlog)
target_link_libraries(debian_headers_spdlog INTERFACE debian_headers)
target_compile_definitions(debian_headers_spdlog INTERFACE FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json ALIAS debian_headers)
add_library(PkgConfig::MOSQUITTO ALIAS debian_headers)

find_package(Threads REQUIRED)

# Qt's headers and its form compiler from the Linux packages: the panel compiles, and links
# only where a Windows build of Qt is.
file(GLOB qt5_headers /usr/include/*/qt5)
find_program(ORVANTA_HOST_UIC uic PATHS /usr/lib/qt5/bin NO_DEFAULT_PATH)
if(qt5_headers AND ORVANTA_HOST_UIC)
  file(CREATE_LINK ${qt5_headers} ${debian_headers}/qt5 SYMBOLIC)
  add_library(debian_qt5_headers INTERFACE)
  target_include_directories(debian_qt5_headers SYSTEM INTERFACE
    ${debian_headers}/qt5 ${debian_headers}/qt5/QtCore ${debian_headers}/qt5/QtGui ${debian_headers}/qt5/QtWidgets
    ${debian_headers}/qt5/QtNetwork)
endif()

if(ORVANTA_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest and GTest::gmock.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
