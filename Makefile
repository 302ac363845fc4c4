# The two commands of the README: `make demo` and `make test`.
# The default target installs what the build needs, then builds into build/.

BUILD    ?= build
JOBS     ?= $(shell nproc)
DEB_PKGS := cmake g++ make pkg-config clang libclang-rt-14-dev libjansson-dev libnanomsg-dev \
            zlib1g-dev uuid-dev libgtest-dev libgmock-dev libbenchmark-dev iproute2 \
            python3 libabsl-dev libre2-dev i2c-tools \
            libssl-dev nanomsg-utils libsqlite3-dev sqlite3
DEB_PKGS += libtirpc-dev rpcsvc-proto tshark nfs-ganesha nfs-ganesha-vfs
DEB_PKGS += sg3-utils libnng-dev
DEMO_ROOT := $(CURDIR)/run/appliance

.PHONY: all deps deps-i386 build test test-as-root i386 test-i386 demo bench clean FORCE

# The 32-bit tree (`make i386`, `make test-i386`): gcc -m32 with the i386
# libraries through multiarch, its tests run under qemu-i386. Only its own
# targets install them (deps-i386): the 64-bit tree never needs them.
# nanomsg's packages of the two architectures cannot be installed side by
# side, so its i386 packages are only unpacked into the tree's own folder.
I386_BUILD   := build-i386
I386_PKGS    := g++-multilib qemu-user libjansson-dev:i386 zlib1g-dev:i386 uuid-dev:i386 \
                libgtest-dev:i386 libgmock-dev:i386 libsqlite3-dev:i386 libssl-dev:i386 libtirpc-dev:i386 \
                libre2-dev:i386
I386_NANOMSG := $(CURDIR)/$(I386_BUILD)/nanomsg

# $(call install_missing,<packages>): apt-get installs those of the packages
# that dpkg does not list as installed (as root, or through sudo).
define install_missing
missing=""; for p in $(1); do \
  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q 'install ok installed' || missing="$$missing $$p"; \
done; \
if [ -n "$$missing" ]; then \
  echo "Installing:$$missing"; \
  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
  $$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing </dev/null || { \
    echo "deps: cannot install:$$missing" >&2; exit 1; }; \
fi
endef

all: build

deps:
	@$(call install_missing,$(DEB_PKGS))

# The i386 architecture, the packages of I386_PKGS, and libnanomsg5:i386 and
# libnanomsg-dev:i386 unpacked (never installed) into $(I386_NANOMSG), their
# pkg-config file pointed at that folder.
deps-i386:
	@dpkg --print-foreign-architectures | grep -qx i386 || { \
	  echo "Adding the i386 architecture"; SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO dpkg --add-architecture i386; }
	@$(call install_missing,$(I386_PKGS))
	@pc=$(I386_NANOMSG)/usr/lib/i386-linux-gnu/pkgconfig/nanomsg.pc; \
	if [ ! -f $$pc ] || [ ! -e $(I386_NANOMSG)/usr/lib/i386-linux-gnu/libnanomsg.so ]; then \
	  echo "Unpacking libnanomsg5:i386 libnanomsg-dev:i386 into $(I386_NANOMSG)"; \
	  rm -rf $(I386_NANOMSG) && mkdir -p $(I386_NANOMSG)/debs && cd $(I386_NANOMSG)/debs && \
	  apt-get download -q -o APT::Sandbox::User=root libnanomsg5:i386 libnanomsg-dev:i386 </dev/null || { \
	    echo "deps: cannot fetch libnanomsg5:i386 libnanomsg-dev:i386" >&2; exit 1; }; \
	  for d in *.deb; do dpkg-deb -x $$d $(I386_NANOMSG) || exit 1; done; \
	  sed -i 's|^prefix=.*|prefix=$(I386_NANOMSG)/usr|' $$pc || exit 1; \
	fi

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# The suite runs as root (see the README): its end-to-end tests start the
# daemons on their fixed ports, each in a network namespace of its own, use
# the driver's root-only commands, give files to other owners and run
# clients as another user. A regular user is told so before anything runs.
test: test-as-root build
	cd $(BUILD) && ctest -j $(JOBS) --output-on-failure

test-as-root:
	@[ "$$(id -u)" = 0 ] || { echo "make test runs as root (sudo make test): its tests start daemons in network namespaces of their own, use the driver's root-only commands, change files' owners and run clients as another user" >&2; exit 1; }

$(I386_BUILD)/CMakeCache.txt: | deps deps-i386
	cmake -S . -B $(I386_BUILD) --toolchain cmake/i386.cmake -DHMON_I386_NANOMSG=$(I386_NANOMSG)

i386: deps deps-i386 $(I386_BUILD)/CMakeCache.txt
	cmake --build $(I386_BUILD) -j $(JOBS)

# Only the tests labelled i386 (hmon_i386_test): the focused set of the tree.
test-i386: i386
	cd $(I386_BUILD) && ctest -L i386 -j $(JOBS) --output-on-failure

# The main job: the daemons on a copy of the bundled machine, hmond logging
# to the terminal and xecd beside it logging to
# run/appliance/var/log/morvek/xecd.log. Git keeps no file modes but the
# executable bit, so the copy gets its 0600 files back.
#
# Ctrl-C, or SIGINT or SIGTERM sent to make, stops both daemons with their
# own shutdown (SIGTERM), then make ends; so does hmond's end. The recipe
# runs both in the background and waits: make passes SIGTERM on to it and
# Ctrl-C reaches it with the terminal's process group, which its trap
# turns into SIGTERM for the daemons; a SIGINT sent to make alone reaches
# only make, which then deletes the file that the recipe made, as it does
# on any fatal signal: the recipe checks each second that it is there.
DEMO_RUNNING := $(CURDIR)/run/demo.running

demo: $(DEMO_RUNNING)

$(DEMO_RUNNING): build FORCE
	rm -rf $(DEMO_ROOT) && mkdir -p run && cp -a machines/appliance $(DEMO_ROOT)
	chmod 600 $(DEMO_ROOT)/orva/conf/xecd/config.json $(DEMO_ROOT)/orva/conf/xecd/script_config.d/*.json
	@echo "Machine root: $(DEMO_ROOT)   (stop with Ctrl-C)"
	@stop=; trap 'stop=1; kill -TERM $$hmond $$xecd 2>/dev/null' INT TERM; trap 'rm -f $@' EXIT; \
	PLATFORM_ROOT=$(DEMO_ROOT) $(BUILD)/bin/xecd -f -v -l $(DEMO_ROOT)/var/log/morvek/xecd.log & xecd=$$!; \
	PLATFORM_ROOT=$(DEMO_ROOT) $(BUILD)/bin/hmond -f -v -P $(CURDIR)/$(BUILD)/lib/hmond/plugins/amd64 & hmond=$$!; \
	touch $@; \
	while [ -z "$$stop" ] && [ -e $@ ] && kill -0 $$hmond 2>/dev/null; do sleep 1 & wait $$!; done; \
	kill -TERM $$hmond $$xecd 2>/dev/null; \
	for pid in $$xecd $$hmond; do \
	  while :; do wait $$pid; status=$$?; kill -0 $$pid 2>/dev/null || break; done; \
	done; \
	exit $$status

FORCE:

bench: deps
	cmake -S . -B $(BUILD)-release -DHMON_SANITIZE=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build $(BUILD)-release -j $(JOBS)
	$(BUILD)-release/bench/run-all

clean:
	rm -rf $(BUILD) $(BUILD)-release $(I386_BUILD) run
