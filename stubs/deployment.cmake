# Writes the deployment header of the shared sources, as configure does:
# cmake -DROOT=<source tree> -DOUT=<header> -P deployment.cmake
set(PROJECT_SOURCE_DIR "${ROOT}")
include("${ROOT}/cmake/Deployment.cmake")
quillmere_read_deployment("${OUT}")
