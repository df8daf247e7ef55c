# The committed test trust and the install rule: a build that trusts the test key or certificate
# says so at configure time, and refuses to be installed unless it is marked a test build.
#
# tools/update_key/ and tools/service/certs/ hold key pairs whose private halves are committed, so
# the local service and the tests can sign packages and serve TLS. A build whose QUARVEL_UPDATE_KEY
# or QUARVEL_PIN_CERT holds one of their public halves (whatever the file is called) would install
# any package, or talk to any server, that anyone with the repository makes. Included after the
# modules, which define and check both settings.

option(QUARVEL_TEST_KEYS
       "A test build: allow installing it with the committed test update key or certificate" OFF)

set(quarvel_test_update_key "${PROJECT_SOURCE_DIR}/tools/update_key/update_key.pub")
set(quarvel_test_pin_cert "${PROJECT_SOURCE_DIR}/tools/service/certs/service.pem")

# Sets out to TRUE when file holds the key line (minisign) or certificate body (PEM) of test_file:
# white space is ignored, so a copy under another name or with other line ends still counts.
function(quarvel_holds_test_value file test_file pattern out)
  file(READ "${file}" text)
  file(READ "${test_file}" test_text)
  string(REGEX REPLACE "[ \t\r\n]" "" text "${text}")
  string(REGEX REPLACE "[ \t\r\n]" "" test_text "${test_text}")
  string(REGEX MATCH "${pattern}" test_value "${test_text}")
  if(test_value STREQUAL "")
    message(FATAL_ERROR "${test_file}: the committed test value cannot be read")
  endif()
  string(FIND "${text}" "${test_value}" at)
  if(at EQUAL -1)
    set(${out} FALSE PARENT_SCOPE)
  else()
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

set(quarvel_test_values)
quarvel_holds_test_value("${QUARVEL_UPDATE_KEY}" "${quarvel_test_update_key}"
                         "RW[A-Za-z0-9+/]+=*" quarvel_test_key)
if(quarvel_test_key)
  list(APPEND quarvel_test_values QUARVEL_UPDATE_KEY)
endif()
quarvel_holds_test_value("${QUARVEL_PIN_CERT}" "${quarvel_test_pin_cert}"
                         "-----BEGINCERTIFICATE-----[A-Za-z0-9+/=]+-----ENDCERTIFICATE-----"
                         quarvel_test_cert)
if(quarvel_test_cert)
  list(APPEND quarvel_test_values QUARVEL_PIN_CERT)
endif()

if(quarvel_test_values)
  list(JOIN quarvel_test_values " and " quarvel_test_names)
  set(quarvel_test_warning
      "This build trusts the committed test values: ${quarvel_test_names}.\n")
  if(quarvel_test_key)
    string(APPEND quarvel_test_warning
           "QUARVEL_UPDATE_KEY is the test update key (tools/update_key/, its secret key is in the "
           "repository): the launcher installs any package signed with it.\n")
  endif()
  if(quarvel_test_cert)
    string(APPEND quarvel_test_warning
           "QUARVEL_PIN_CERT pins the local test service's certificate (tools/service/certs/, its "
           "private key is in the repository): the launcher trusts any server that presents it.\n")
  endif()
  string(APPEND quarvel_test_warning
         "Good for the tests and the local service only. A deployment sets QUARVEL_UPDATE_KEY to "
         "its own minisign public-key file and QUARVEL_PIN_CERT to its own service certificate. ")
  if(QUARVEL_TEST_KEYS)
    string(APPEND quarvel_test_warning "QUARVEL_TEST_KEYS=ON marks this a test build, so it may "
                                       "be installed.")
  else()
    string(APPEND quarvel_test_warning "Installing it is refused unless QUARVEL_TEST_KEYS=ON "
                                       "marks it a test build.")
  endif()
  message(WARNING "${quarvel_test_warning}")
endif()

include(GNUInstallDirs)
# The refusal comes first, so nothing is copied before it.
if(quarvel_test_values AND NOT QUARVEL_TEST_KEYS)
  install(CODE "message(FATAL_ERROR \"install refused: ${quarvel_test_names} hold the committed \
test values, which anyone with the repository can sign or serve with; set them to the \
deployment's own at configure time, or configure with -DQUARVEL_TEST_KEYS=ON for a test build\")")
endif()
install(TARGETS quarvel-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
