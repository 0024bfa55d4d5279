# What cpp-httplib reads of a request before it answers, the same in every build of the node
# (Linux, arm64, Windows): a request line is refused beyond its length (414 up to the line
# limit, the connection closed beyond it), so is a header line (400) and a request with more
# headers than the count (400). One request's head is thus at most about 64 headers of 8 KiB.
# The dashboard's forms and a Prometheus scrape need a tenth of that.
set(QUARVIX_HTTPLIB_LIMITS
    CPPHTTPLIB_REQUEST_URI_MAX_LENGTH=8192
    CPPHTTPLIB_MAX_LINE_LENGTH=16384
    CPPHTTPLIB_HEADER_MAX_LENGTH=8192
    CPPHTTPLIB_HEADER_MAX_COUNT=64)
