# Tests of the pages the local web surface carries (included from ormek-top-serve's CMakeLists).
# ormek-top-web-js: their pure pieces under Node.js, no browser. ormek-top-web-chromium
# (label wasm, like the other browser tests): the pages in headless Chromium against a
# scripted server, over the items the surface build wrote (web-out).
find_program(ORMEK_TOP_WEB_NODE node)
if(ORMEK_BUILD_TESTS AND ORMEK_TOP_WEB_NODE)
  set(_web_tests ${CMAKE_CURRENT_LIST_DIR})
  add_test(NAME ormek-top-web-js COMMAND ${ORMEK_TOP_WEB_NODE} --test
    ${_web_tests}/p2p.test.mjs ${_web_tests}/wallet-core.test.mjs ${_web_tests}/pages.test.mjs
    ${_web_tests}/modules.test.mjs)
  set_tests_properties(ormek-top-web-js PROPERTIES LABELS unit TIMEOUT 120)

  find_program(ORMEK_TOP_WEB_CHROMIUM chromium)
  set(_playwright ${CMAKE_SOURCE_DIR}/ormek/ormek-shield-wasm/web/node_modules/playwright-core/index.mjs)
  if(ORMEK_TOP_WEB_CHROMIUM AND EXISTS ${_playwright})
    add_test(NAME ormek-top-web-chromium COMMAND ${ORMEK_TOP_WEB_NODE} --test ${_web_tests}/browser/pages.browser.mjs)
    set_tests_properties(ormek-top-web-chromium PROPERTIES LABELS wasm TIMEOUT 600 ENVIRONMENT
      "ORMEK_WEB_OUT=${CMAKE_CURRENT_BINARY_DIR}/web-out;ORMEK_PLAYWRIGHT=${_playwright};ORMEK_CHROMIUM=${ORMEK_TOP_WEB_CHROMIUM}")
  endif()
endif()
# The executable's tests that drive these pages in a browser are ormek-top's
# (tests_exe/web_tests.cmake); they run the walks in browser/.
