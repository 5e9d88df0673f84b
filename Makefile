# make run   — set up, build (Release) and start a node with ./config.json
# make test  — set up, build with sanitizers and run the whole test suite
# make bench — build (Release) and run the benchmarks
.PHONY: run test build build-test bench clean bootstrap

BUILD_RELEASE := build/release
BUILD_TEST    := build/test
JOBS          ?= $(shell nproc)

bootstrap:
	./scripts/bootstrap

build: bootstrap
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

run: build
	./scripts/run-node $(BUILD_RELEASE)

build-test: bootstrap
	cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVO_SANITIZE=ON \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1"
	cmake --build $(BUILD_TEST) -j $(JOBS)

test: build-test
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS)

bench: bootstrap
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIVO_TESTS=OFF -DKIVO_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	./bench/run-all build/bench

clean:
	rm -rf build
