# The executable's tests over the pages of the local web surface (included from ormek-top's
# CMakeLists): the walks in headless Chromium are the surface's (ormek-top-serve/web/tests/browser).
find_program(ORMEK_TOP_WEB_NODE node)
find_program(ORMEK_TOP_WEB_CHROMIUM chromium)
set(_web_tests ${PROJECT_SOURCE_DIR}/ormek/ormek-top-serve/web/tests)
set(_playwright ${CMAKE_SOURCE_DIR}/ormek/ormek-shield-wasm/web/node_modules/playwright-core/index.mjs)

# The surface itself on a three-node devnet (real processes, label devnet): `ormek-top
# serve` on :9800 over node 0, its pages in headless Chromium (browser/web_devnet.mjs: the
# wallet road shown without a reload, every page with no 502 and no empty feed), another
# site on :8080 and a rebinding name refused. Screenshots go to web-devnet-out/.
if(ORMEK_BUILD_TESTS AND ORMEK_TOP_WEB_NODE AND ORMEK_TOP_WEB_CHROMIUM AND EXISTS "${_playwright}" AND ORMEK_WASM)
  add_executable(ormek-top-web-devnet-tests ${CMAKE_CURRENT_SOURCE_DIR}/tests_exe/web_devnet_test.cpp)
  target_include_directories(ormek-top-web-devnet-tests PRIVATE ${CMAKE_SOURCE_DIR}/ormek/ormek-devnet/tests_exe)
  target_link_libraries(ormek-top-web-devnet-tests PRIVATE ormek-devnet ormek-chain-log fmt::fmt GTest::gtest
                        GTest::gtest_main Threads::Threads)
  target_compile_definitions(ormek-top-web-devnet-tests PRIVATE
    ORMEK_NODE_EXE="$<TARGET_FILE:ormek-node-bin>"
    ORMEK_TOP_EXE="$<TARGET_FILE:ormek-top-bin>"
    ORMEK_NODE_JS="${ORMEK_TOP_WEB_NODE}"
    ORMEK_CHROMIUM="${ORMEK_TOP_WEB_CHROMIUM}"
    ORMEK_PLAYWRIGHT="${_playwright}"
    ORMEK_WASM_DIST="${ORMEK_WASM_DIST}"
    ORMEK_WEB_DEVNET_WALK="${_web_tests}/browser/web_devnet.mjs"
    ORMEK_TEST_OUT="${CMAKE_CURRENT_BINARY_DIR}/web-devnet-out")
  add_dependencies(ormek-top-web-devnet-tests ormek-node-bin ormek-top-bin)
  add_test(NAME ormek-top-web-devnet COMMAND ${ORMEK_NETNS_RUN} $<TARGET_FILE:ormek-top-web-devnet-tests>)
  set_tests_properties(ormek-top-web-devnet PROPERTIES LABELS devnet TIMEOUT 600 COST 1000 RESOURCE_LOCK ${ORMEK_TOP_LANE_C})
endif()

# The dashboard's wallet and payments on a three-node devnet whose producer mints on the
# rig's solves (real processes, label devnet): `wallet new` and a v3 import with a password
# in tmux, `mine-rig`, `ormek-top serve` driven in headless Chromium (browser/pay_devnet.mjs:
# the private balance, the one-action send, a double click, a kill -9 after the hand-over),
# `wallet mine-to` and `miner-name`. Screenshots go to pay-devnet-out/.
if(ORMEK_BUILD_TESTS AND ORMEK_TOP_WEB_NODE AND ORMEK_TOP_WEB_CHROMIUM AND EXISTS "${_playwright}" AND ORMEK_WASM)
  add_executable(ormek-top-pay-devnet-tests ${CMAKE_CURRENT_SOURCE_DIR}/tests_exe/pay_devnet_test.cpp)
  target_include_directories(ormek-top-pay-devnet-tests PRIVATE ${CMAKE_SOURCE_DIR}/ormek/ormek-devnet/tests_exe
                             ${CMAKE_CURRENT_SOURCE_DIR}/standins)
  target_link_libraries(ormek-top-pay-devnet-tests PRIVATE ormek-devnet ormek-chain-log ormek-shield
                        ormek-wallet-phrase vesk-sqisign fmt::fmt GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(ormek-top-pay-devnet-tests PRIVATE
    ORMEK_NODE_EXE="$<TARGET_FILE:ormek-node-bin>"
    ORMEK_TOP_EXE="$<TARGET_FILE:ormek-top-bin>"
    ORMEK_NODE_JS="${ORMEK_TOP_WEB_NODE}"
    ORMEK_CHROMIUM="${ORMEK_TOP_WEB_CHROMIUM}"
    ORMEK_PLAYWRIGHT="${_playwright}"
    ORMEK_WASM_DIST="${ORMEK_WASM_DIST}"
    ORMEK_PAY_DEVNET_WALK="${_web_tests}/browser/pay_devnet.mjs"
    ORMEK_TEST_OUT="${CMAKE_CURRENT_BINARY_DIR}/pay-devnet-out")
  add_dependencies(ormek-top-pay-devnet-tests ormek-node-bin ormek-top-bin)
  add_test(NAME ormek-top-pay-devnet COMMAND ${ORMEK_NETNS_RUN} $<TARGET_FILE:ormek-top-pay-devnet-tests>)
  set_tests_properties(ormek-top-pay-devnet PROPERTIES LABELS devnet TIMEOUT 1800 COST 1000 RESOURCE_LOCK ${ORMEK_TOP_LANE_C})
endif()

# The desktop page's AI console in headless Chromium (label wasm, like the other browser
# tests): this process's web surface on a free port over the model-server stand-in, the
# walk in browser/ai_console.mjs, then the mirrored lines checked in the test.
if(ORMEK_BUILD_TESTS AND ORMEK_TOP_WEB_NODE AND ORMEK_TOP_WEB_CHROMIUM AND EXISTS "${_playwright}")
  add_executable(ormek-top-ai-web-console-tests ${CMAKE_CURRENT_SOURCE_DIR}/tests_exe/ai_web_console_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/this_wallet_installed.cpp)
  target_link_libraries(ormek-top-ai-web-console-tests PRIVATE ormek-top vesk-platform GTest::gtest GTest::gtest_main
                        Threads::Threads)
  target_include_directories(ormek-top-ai-web-console-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/standins)
  target_compile_definitions(ormek-top-ai-web-console-tests PRIVATE
    ORMEK_TOP_MODELSRV_EXE="$<TARGET_FILE:ormek-top-modelsrv>"
    ORMEK_NODE_JS="${ORMEK_TOP_WEB_NODE}"
    ORMEK_CHROMIUM="${ORMEK_TOP_WEB_CHROMIUM}"
    ORMEK_PLAYWRIGHT="${_playwright}"
    ORMEK_AI_CONSOLE_WALK="${_web_tests}/browser/ai_console.mjs")
  add_dependencies(ormek-top-ai-web-console-tests ormek-top-modelsrv)
  add_test(NAME ormek-top-ai-web-console COMMAND ormek-top-ai-web-console-tests)
  set_tests_properties(ormek-top-ai-web-console PROPERTIES LABELS wasm TIMEOUT 300)
endif()

# Another site's page against the web surface in headless Chromium (label wasm): this
# process's surface on a free port over a stand-in node, the walk in browser/cross_site.mjs
# (its own origin reads the status, a node answer and a file; a second loopback port reads
# none of them).
if(ORMEK_BUILD_TESTS AND ORMEK_TOP_WEB_NODE AND ORMEK_TOP_WEB_CHROMIUM AND EXISTS "${_playwright}")
  add_executable(ormek-top-cross-site-web-tests ${CMAKE_CURRENT_SOURCE_DIR}/tests_exe/cross_site_web_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/tests/this_wallet_installed.cpp)
  target_link_libraries(ormek-top-cross-site-web-tests PRIVATE ormek-top vesk-platform GTest::gtest GTest::gtest_main
                        Threads::Threads)
  target_include_directories(ormek-top-cross-site-web-tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests
                             ${CMAKE_SOURCE_DIR}/ormek/ormek-top-host/tests)
  target_compile_definitions(ormek-top-cross-site-web-tests PRIVATE
    ORMEK_NODE_JS="${ORMEK_TOP_WEB_NODE}"
    ORMEK_CHROMIUM="${ORMEK_TOP_WEB_CHROMIUM}"
    ORMEK_PLAYWRIGHT="${_playwright}"
    ORMEK_CROSS_SITE_WALK="${_web_tests}/browser/cross_site.mjs")
  add_test(NAME ormek-top-cross-site-web COMMAND ormek-top-cross-site-web-tests)
  set_tests_properties(ormek-top-cross-site-web PROPERTIES LABELS wasm TIMEOUT 300)
endif()

# The cloud assistant as a new user meets it (real processes, label devnet): one node, the
# Messages API stand-in, the test build in tmux with its skills signed on the test channel's
# HTTPS host, then the desktop page's AI console (browser/ai_console.mjs) on the
# dashboard's own web surface, mirrored into the tab.
if(ORMEK_BUILD_TESTS AND ORMEK_TOP_WEB_NODE AND ORMEK_TOP_WEB_CHROMIUM AND EXISTS "${_playwright}")
  set(_top ${CMAKE_CURRENT_SOURCE_DIR})
  add_executable(ormek-top-ai-cloud-devnet-tests ${_top}/tests_exe/ai_cloud_devnet_test.cpp)
  target_include_directories(ormek-top-ai-cloud-devnet-tests PRIVATE ${CMAKE_SOURCE_DIR}/ormek/ormek-devnet/tests_exe
                             ${_top}/standins ${_top}/tests ${_top}/include
                             ${CMAKE_SOURCE_DIR}/ormek/ormek-top-host/tests ${CMAKE_SOURCE_DIR}/ormek/ormek-top-host/include)
  target_link_libraries(ormek-top-ai-cloud-devnet-tests PRIVATE ormek-devnet ormek-chain-log Boost::json fmt::fmt
                        vesk-blake3 vesk-core vesk-platform PkgConfig::ORMEK_TOP_SODIUM OpenSSL::SSL OpenSSL::Crypto
                        GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(ormek-top-ai-cloud-devnet-tests PRIVATE
    ORMEK_NODE_EXE="$<TARGET_FILE:ormek-node-bin>"
    ORMEK_TOP_TEST_EXE="$<TARGET_FILE:ormek-top-test-10.8.4>"
    ORMEK_TOP_CLOUDSRV_EXE="$<TARGET_FILE:ormek-top-cloudsrv>"
    ORMEK_TOP_CLOUD_FIXTURES="${PROJECT_SOURCE_DIR}/ormek/ormek-top-assistant/tests/data/cloud"
    ORMEK_NODE_JS="${ORMEK_TOP_WEB_NODE}"
    ORMEK_CHROMIUM="${ORMEK_TOP_WEB_CHROMIUM}"
    ORMEK_PLAYWRIGHT="${_playwright}"
    ORMEK_AI_CONSOLE_WALK="${_web_tests}/browser/ai_console.mjs")
  add_dependencies(ormek-top-ai-cloud-devnet-tests ormek-node-bin ormek-top-test-10.8.4 ormek-top-cloudsrv)
  add_test(NAME ormek-top-devnet-ai-cloud COMMAND ${ORMEK_NETNS_RUN} $<TARGET_FILE:ormek-top-ai-cloud-devnet-tests>)
  set_tests_properties(ormek-top-devnet-ai-cloud PROPERTIES LABELS devnet TIMEOUT 600 COST 1000 RESOURCE_LOCK ${ORMEK_TOP_LANE_A})
endif()
