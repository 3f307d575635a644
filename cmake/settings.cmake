# Settings of the build: host names, the server's public key and the CA bundle.
# The defaults point at the local stand-in service in devservice/ (development
# and tests only). A production build overrides every one of them.

set(PARVEL_WEB_HOST "127.0.0.1:8443" CACHE STRING "Production web host (host[:port])")
set(PARVEL_DEV_WEB_HOST "127.0.0.1:8443" CACHE STRING "Development web host, used with /dev")
set(PARVEL_API_HOST "127.0.0.1:8443" CACHE STRING "Service API host (host[:port])")
set(PARVEL_CONTENT_HOST "127.0.0.1:8080" CACHE STRING "Content host, plain HTTP (host[:port])")
file(STRINGS ${PROJECT_SOURCE_DIR}/devservice/keys/service-public.pem _parvel_key_lines REGEX "^[^-]")
string(JOIN "" _parvel_dev_key ${_parvel_key_lines})
set(PARVEL_SERVER_KEY "${_parvel_dev_key}" CACHE STRING
    "Base64 body of the service's RSA public key (default: devservice test key)")
set(PARVEL_CA_BUNDLE "${PROJECT_SOURCE_DIR}/devservice/tls/cert.pem" CACHE STRING
    "CA bundle for HTTPS peer verification; empty means the system store")

configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.h.in
               ${PROJECT_BINARY_DIR}/generated/build_settings_values.h @ONLY)
