# The two commands that do everything on a fresh machine:
#   make run    installs what is missing, builds, starts the server on loopback
#   make test   installs what is missing, builds, runs every test
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: all deps configure build test test-sanitized test-threads check-layers run bench clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@if [ ! -f $(BUILD)/build.ninja ]; then cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The layer check runs first (it takes a moment). The benchmarks are built
# too (not run), so that none of them rots unseen.
# Then the whole suite runs again under AddressSanitizer and
# UndefinedBehaviorSanitizer in $(SANITIZE_BUILD); any report fails.
SANITIZE_BUILD ?= build-asan
test: build
	@scripts/check-layers
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600
	@scripts/test-sanitized $(SANITIZE_BUILD) $(JOBS)

# Which folders may not include which (see ARCHITECTURE.md).
check-layers:
	@scripts/check-layers

# The sanitized suite alone.
test-sanitized: deps
	@scripts/test-sanitized $(SANITIZE_BUILD) $(JOBS)

# The suite under ThreadSanitizer in $(THREADS_BUILD), any report failing
# it: run before landing a change to concurrent code (make test does not).
THREADS_BUILD ?= build-tsan
test-threads: deps
	@scripts/test-sanitized $(THREADS_BUILD) $(JOBS) thread

# A local server: loopback only, a local domain, the LMDB store in ./data, and
# no relay lists that would reach other hosts.
run: build
	mkdir -p data
	VESK_BIND_ADDRESS=$${VESK_BIND_ADDRESS:-127.0.0.1:8080} \
	VESK_DOMAIN=$${VESK_DOMAIN:-localhost:8080} \
	VESK_RELAY_DATA_PATH=$${VESK_RELAY_DATA_PATH:-./data/relay} \
	VESK_GIT_DATA_PATH=$${VESK_GIT_DATA_PATH:-./data/git} \
	VESK_USER_INDEX_RELAYS= \
	VESK_SYNC_PLUS_FALLBACK_RELAYS= \
	$(BUILD)/vesk-quorl serve

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@scripts/run-benchmarks $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(THREADS_BUILD)
