# dashsync's container image: a build stage with the compiler and the libraries' headers, and a
# final stage from scratch with only the binary, the shared libraries the dynamic loader maps for
# it, the trusted roots and the user it runs as: no shell, no package manager, no setuid file.
# scripts/image builds it with buildah, also on a machine without registry access (it then makes
# the Debian base itself); `docker build -f Containerfile .` works as well.
ARG BUILD_BASE=docker.io/library/debian:bookworm

FROM ${BUILD_BASE} AS build
RUN apt-get update \
 && DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
      g++ cmake make pkg-config libcurl4-openssl-dev zlib1g-dev libssl-dev libmicrohttpd-dev ca-certificates \
 && rm -rf /var/lib/apt/lists/*
COPY . /src
RUN cmake -S /src -B /build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DDASHSYNC_WERROR=ON \
 && cmake --build /build -j "$(nproc)" --target dashsync \
 && strip /build/dashsync

# The final root in /rootfs. The libraries are the ones ldd (the dynamic loader) resolves for the
# binary, the loader among them, each at the path it is found at, with its package's copyright
# file (or, where that is a link to a sibling package's, the sibling's it depends on). libcurl
# dlopens nothing, and glibc's files and dns lookups need no NSS module: nsswitch.conf only puts
# /etc/hosts before DNS. The CA bundle is at libcurl's built-in path.
RUN set -eu; \
    r=/rootfs; \
    copyright() { \
      src=$(dpkg-query -W -f '${source:Package}' "$1"); \
      for p in "$1" $(dpkg-query -W -f '${Depends}' "$1" | sed 's/([^)]*)//g; s/[,|]/ /g'); do \
        f=/usr/share/doc/$p/copyright; \
        if [ -f "$f" ] && [ "$(dpkg-query -W -f '${source:Package}' "$p")" = "$src" ]; then \
          install -D -m 644 "$f" "$r$f"; return; \
        fi; \
      done; \
      echo "no copyright file for $1" >&2; exit 1; \
    }; \
    install -D -m 755 /build/dashsync "$r/usr/local/bin/dashsync"; \
    if ldd /build/dashsync | grep 'not found'; then exit 1; fi; \
    for lib in $(ldd /build/dashsync | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do \
      install -D -m "$(stat -L -c %a "$lib")" "$lib" "$r$lib"; \
      copyright "$(dpkg -S "*/$(basename "$(readlink -f "$lib")")" | head -n 1 | cut -d: -f1)"; \
    done; \
    ca=$(curl-config --ca); \
    install -D -m 644 "$ca" "$r$ca"; \
    copyright ca-certificates; \
    printf 'root:x:0:0:root:/root:/sbin/nologin\nnonroot:x:65532:65532::/nonexistent:/sbin/nologin\n' \
      >"$r/etc/passwd"; \
    printf 'root:x:0:\nnonroot:x:65532:\n' >"$r/etc/group"; \
    printf 'passwd: files\ngroup: files\nhosts: files dns\n' >"$r/etc/nsswitch.conf"; \
    chmod 644 "$r/etc/passwd" "$r/etc/group" "$r/etc/nsswitch.conf"

FROM scratch
# The version is the build's (scripts/image passes `git describe`); source and licenses are the
# project's to set at release (`--build-arg SOURCE=... --build-arg LICENSES=SPDX-EXPRESSION`).
ARG VERSION=unknown
ARG SOURCE=https://git.example/dashsync
ARG LICENSES=NOASSERTION
LABEL org.opencontainers.image.source="${SOURCE}" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="${LICENSES}" \
      org.opencontainers.image.description="dashsync: keeps a Grafana server's dashboards equal to a mounted ConfigMap directory"
COPY --from=build /rootfs/ /
USER 65532:65532
ENTRYPOINT ["/usr/local/bin/dashsync"]
