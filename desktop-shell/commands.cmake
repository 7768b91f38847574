# The command layer of the shell: the page commands, their views, the event forwarding and the
# update check. No GTK here: the GTK shell adapts it through commands/platform.hpp.

set(TESSURO_UPDATE_FEED_URL
    "https://api.github.com/repos/orbelkan/tessuro-releases/releases/latest"
    CACHE STRING "The release feed the update check asks (https only)")
set(TESSURO_DOWNLOAD_URL "https://tessuro.app/download"
    CACHE STRING "The download page a newer release points to")

add_library(tessuro_commands STATIC)
target_sources(tessuro_commands PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/arguments.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/views.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/job_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/settings_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/provider_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/file_commands.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/file_steps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/partial_copies.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/place_pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/file_lines.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/update_check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/dispatch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/command_worker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/quit_order.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/held_drops.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/commands/event_forwarder.cpp
)
target_include_directories(tessuro_commands PUBLIC ${CMAKE_CURRENT_LIST_DIR}/src)
target_link_libraries(tessuro_commands
  PUBLIC tessuro_engine nlohmann_json::nlohmann_json tl::expected
  PRIVATE tessuro_warnings fmt::fmt CURL::libcurl)
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/src/commands/update_check.cpp
  PROPERTIES COMPILE_DEFINITIONS
  "TESSURO_UPDATE_FEED_URL=\"${TESSURO_UPDATE_FEED_URL}\";TESSURO_DOWNLOAD_URL=\"${TESSURO_DOWNLOAD_URL}\"")

if(TESSURO_BUILD_TESTS)
  add_executable(commands_tests)
  target_sources(commands_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/tests/commands/test_main.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/commands/fakes.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/commands/views_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/commands/dispatch_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/commands/job_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/commands/settings_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/commands/provider_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/commands/file_commands_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/commands/partial_copies_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/commands/update_check_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tests/commands/event_forwarder_test.cpp
  )
  # The tests stage job states through the engine worker's own calls (set_job_status, finish_job).
  target_include_directories(commands_tests PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tests
                                                   ${PROJECT_SOURCE_DIR}/engine-core/src)
  target_link_libraries(commands_tests PRIVATE tessuro_commands tessuro_test_support
                        tessuro_fake_server tessuro_warnings fmt::fmt GTest::gtest GTest::gmock)
  tessuro_test_build(commands_tests)
  add_test(NAME commands_tests COMMAND commands_tests)
  set(commands_tests_timeout 120)
  # Sanitizer builds run several times slower.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    math(EXPR commands_tests_timeout "${commands_tests_timeout} * 4")
  endif()
  # Events and the update check run on threads of their own: also in the thread-sanitizer run.
  set_tests_properties(commands_tests PROPERTIES TIMEOUT ${commands_tests_timeout} LABELS threads)
endif()
