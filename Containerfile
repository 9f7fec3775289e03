# dashsync's container image: a build stage with the compiler and the libraries' headers, and a
# small runtime stage with only what the binary loads. scripts/image builds it with buildah, also
# on a machine without registry access (it then makes the Debian base itself).
ARG BUILD_BASE=docker.io/library/debian:bookworm
ARG RUNTIME_BASE=docker.io/library/debian:bookworm-slim

FROM ${BUILD_BASE} AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      g++ cmake make pkg-config libcurl4-openssl-dev zlib1g-dev libssl-dev libmicrohttpd-dev \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DDASHSYNC_WERROR=ON \
 && cmake --build /build -j "$(nproc)" --target dashsync \
 && strip /build/dashsync

FROM ${RUNTIME_BASE}
# libcurl4 is the OpenSSL build of libcurl, loaded at the first request; ca-certificates holds the
# trusted roots for https base URLs.
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      libcurl4 libmicrohttpd12 ca-certificates \
 && apt-get clean && rm -rf /var/lib/apt/lists/*
COPY --from=build /build/dashsync /usr/local/bin/dashsync
USER 65532:65532
ENTRYPOINT ["/usr/local/bin/dashsync"]
