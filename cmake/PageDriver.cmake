# The driver of the station's page in headless chromium
# (tests/web/browser: puppeteer-core from npm, installed from the committed
# package-lock.json into the build tree, never into the source tree, and
# the driver's script beside it): the target page_driver. The page tests
# and the page benchmark use it; whichever comes first defines it.
include_guard(GLOBAL)
find_program(KAVEX_NPM npm)
set(_driver ${CMAKE_BINARY_DIR}/page-driver)
set(_browser ${PROJECT_SOURCE_DIR}/tests/web/browser)
set(_driver_packages ${_browser}/package.json ${_browser}/package-lock.json)
if(KAVEX_NPM)
  # npm ci runs only when the packages change (package.json or its lock);
  # the driver's script is copied beside them on each change of its own.
  # A failed install (no registry) leaves the test to say so.
  add_custom_command(OUTPUT ${_driver}/installed.stamp
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_driver}
    COMMAND ${CMAKE_COMMAND} -E copy ${_driver_packages} ${_driver}
    COMMAND sh -c "cd '${_driver}' && ${KAVEX_NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error || echo 'npm ci failed: the page test cannot run'"
    COMMAND ${CMAKE_COMMAND} -E touch ${_driver}/installed.stamp
    DEPENDS ${_driver_packages} VERBATIM)
  add_custom_command(OUTPUT ${_driver}/page-test.js
    COMMAND ${CMAKE_COMMAND} -E copy ${_browser}/page-test.js ${_driver}/page-test.js
    DEPENDS ${_browser}/page-test.js ${_driver}/installed.stamp VERBATIM)
  add_custom_target(page_driver DEPENDS ${_driver}/installed.stamp ${_driver}/page-test.js)
endif()
