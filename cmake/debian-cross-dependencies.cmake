# Dependencies of the Windows cross build on Debian. Debian ships no Windows builds of them, but
# spdlog, fmt and nlohmann-json work as headers only and GoogleTest builds from its sources
# (package googletest). Their headers are reached through a folder of links, never through
# /usr/include, whose C library headers are Linux's. OpenSSL, libmosquitto and Qt come
# cross-built by scripts/windows-deps, whose folder ORVANTA_WINDOWS_DEPS names.

set(debian_headers ${CMAKE_BINARY_DIR}/debian-headers)
file(MAKE_DIRECTORY ${debian_headers})
foreach(entry spdlog fmt nlohmann)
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

find_package(Threads REQUIRED)

set(ORVANTA_WINDOWS_DEPS "" CACHE PATH "The Windows dependencies, as printed by scripts/windows-deps")
if(NOT IS_DIRECTORY "${ORVANTA_WINDOWS_DEPS}/mosquitto")
  message(FATAL_ERROR "Set ORVANTA_WINDOWS_DEPS to the folder scripts/windows-deps prints")
endif()
file(REAL_PATH ${ORVANTA_WINDOWS_DEPS}/mosquitto mosquitto_root)
add_library(PkgConfig::MOSQUITTO SHARED IMPORTED)
set_target_properties(PkgConfig::MOSQUITTO PROPERTIES
  IMPORTED_LOCATION ${mosquitto_root}/bin/libmosquitto.dll
  IMPORTED_IMPLIB ${mosquitto_root}/lib/libmosquitto.dll.a
  INTERFACE_INCLUDE_DIRECTORIES ${mosquitto_root}/include)

if(ORVANTA_GUI)
  if(NOT IS_DIRECTORY "${ORVANTA_WINDOWS_DEPS}/qt")
    message(FATAL_ERROR "${ORVANTA_WINDOWS_DEPS} holds no Windows build of Qt; run scripts/windows-deps again")
  endif()
  # Qt's CMake files are searched for below its folder only.
  file(REAL_PATH ${ORVANTA_WINDOWS_DEPS}/qt ORVANTA_WINDOWS_QT)
  list(APPEND CMAKE_FIND_ROOT_PATH ${ORVANTA_WINDOWS_QT})
  set(Qt5_DIR ${ORVANTA_WINDOWS_QT}/lib/cmake/Qt5 CACHE PATH "" FORCE)
endif()

if(ORVANTA_TESTS)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  # Defines GTest::gtest and GTest::gmock.
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()
