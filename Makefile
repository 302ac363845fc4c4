# The two commands of the README: `make demo` and `make test`.
# The default target installs what the build needs, then builds into build/.

BUILD    ?= build
JOBS     ?= $(shell nproc)
DEB_PKGS := cmake g++ make pkg-config clang libclang-rt-14-dev libjansson-dev libnanomsg-dev \
            zlib1g-dev uuid-dev libgtest-dev libgmock-dev libbenchmark-dev iproute2 \
            python3 libabsl-dev i2c-tools \
            libssl-dev nanomsg-utils libsqlite3-dev sqlite3
DEB_PKGS += libtirpc-dev rpcsvc-proto tshark nfs-ganesha nfs-ganesha-vfs
DEB_PKGS += sg3-utils
DEMO_ROOT := $(CURDIR)/run/appliance

.PHONY: all deps build test demo bench clean

all: build

deps:
	@missing=""; for p in $(DEB_PKGS); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing </dev/null; \
	fi

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

# The main job: the daemons in the foreground on a copy of the bundled
# machine, hmond logging to the terminal and xecd beside it logging to
# run/appliance/var/log/morvek/xecd.log; Ctrl-C stops both. Git keeps no
# file modes but the executable bit, so the copy gets its 0600 files back.
demo: build
	rm -rf $(DEMO_ROOT) && mkdir -p run && cp -a machines/appliance $(DEMO_ROOT)
	chmod 600 $(DEMO_ROOT)/orva/conf/xecd/config.json $(DEMO_ROOT)/orva/conf/xecd/script_config.d/*.json
	@echo "Machine root: $(DEMO_ROOT)   (stop with Ctrl-C)"
	PLATFORM_ROOT=$(DEMO_ROOT) $(BUILD)/bin/xecd -f -v -l $(DEMO_ROOT)/var/log/morvek/xecd.log & xecd=$$!; \
	trap 'kill $$xecd 2>/dev/null; wait $$xecd' EXIT INT TERM; \
	PLATFORM_ROOT=$(DEMO_ROOT) $(BUILD)/bin/hmond -f -v \
	  -P $(CURDIR)/$(BUILD)/lib/hmond/plugins/amd64

bench: deps
	cmake -S . -B $(BUILD)-release -DHMON_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-release -j $(JOBS)
	$(BUILD)-release/bench/run-all

clean:
	rm -rf $(BUILD) $(BUILD)-release run
