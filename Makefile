# make run   — set up, build (Release) and start a node with ./config.json
# make test  — set up, build with sanitizers and run the whole test suite
# make tsan  — build the concurrency tests with ThreadSanitizer and run them
# make bench — build (Release) and run the benchmarks
# make release-check — CI's second step: the Release build with warnings as errors, from
#                      clean, and a smoke start of kivo-node and kivo-signal
.PHONY: run test build build-test tsan bench clean bootstrap release-check

BUILD_RELEASE := build/release
BUILD_TEST    := build/test
BUILD_CHECK   := build/release-check
JOBS          ?= $(shell nproc)

bootstrap:
	./scripts/bootstrap run

# A user's build: warnings are reported but never stop it.
build: bootstrap
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF -DKIVO_WERROR=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

run: build
	./scripts/run-node $(BUILD_RELEASE)

build-test:
	./scripts/bootstrap test
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE=ON -DKIVO_WERROR=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1"
	cmake --build $(BUILD_TEST) -j $(JOBS)

test: build-test
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

# The tests whose subject is concurrency: the store under parallel writers, the event
# hubs, the signaling link, the mesh sessions and manager over the in-memory WebRTC
# fake, the HTTP server. Tests that load the native WebRTC stack (not built with
# ThreadSanitizer) are left out. Only these targets are built: TSan builds are slow.
BUILD_TSAN := build/tsan
TSAN_TESTS := core_test store_test uievents_test signaling_test signaling_e2e_test mesh_session_test \
              mesh_manager_test http_test http_slow_clients_test replication_test
empty :=
space := $(empty) $(empty)

tsan:
	./scripts/bootstrap test
	cmake -S . -B $(BUILD_TSAN) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_TSAN=ON -DKIVO_WERROR=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1"
	cmake --build $(BUILD_TSAN) -j $(JOBS) --target $(TSAN_TESTS) kivo-signal
	cd $(BUILD_TSAN) && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 $(TSAN_OPTIONS)" \
	  ctest --output-on-failure -j $(JOBS) -R '^($(subst $(space),|,$(strip $(TSAN_TESTS))))$$'

release-check:
	./scripts/bootstrap run
	rm -rf $(BUILD_CHECK)
	cmake -S . -B $(BUILD_CHECK) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF -DKIVO_WERROR=ON
	cmake --build $(BUILD_CHECK) -j $(JOBS)
	python3 scripts/smoke-release $(BUILD_CHECK)

bench:
	./scripts/bootstrap bench
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF -DKIVO_BENCH=ON -DKIVO_WERROR=ON
	cmake --build build/bench -j $(JOBS)
	./bench/run-all build/bench

clean:
	rm -rf build
