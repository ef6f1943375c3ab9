# Quick start: `make run` starts the server, `make test` runs every test.
.PHONY: run test setup build test-asan test-tsan check-locks bench clean

BUILD     ?= build/release
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_GEN  = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=Release

run: build
	mkdir -p data
	exec ./$(BUILD)/velmor --port 6380 --dir ./data

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

setup:
	./scripts/setup.sh

build: setup
	@[ -f $(BUILD)/build.ninja ] || $(CMAKE_GEN) -B $(BUILD)
	cmake --build $(BUILD)

# Sanitizer builds: ASan + UBSan for everything, TSan for the concurrency tests.
test-asan: setup
	@[ -f build/asan/build.ninja ] || cmake -S . -G Ninja -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DVELMOR_SANITIZE=address
	cmake --build build/asan
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

test-tsan: setup
	@[ -f build/tsan/build.ninja ] || cmake -S . -G Ninja -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DVELMOR_SANITIZE=thread
	cmake --build build/tsan
	ctest --test-dir build/tsan --output-on-failure -j $(JOBS) -L unit

# Lock contracts (src/base/thread_annotations.h): clang's thread-safety analysis
# over the core library, every finding an error. The analysis is part of the
# front end, so nothing is optimised or given debug information.
check-locks: setup
	@command -v clang++-16 >/dev/null || { echo "check-locks: clang++-16 missing (apt-get install clang-16)" >&2; exit 1; }
	@[ -f build/check-locks/build.ninja ] || CXX=clang++-16 cmake -S . -G Ninja -B build/check-locks \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DVELMOR_CHECK_LOCKS=ON
	cmake --build build/check-locks --target velmor_core

# Micro-benchmarks (not part of the tests); bench/throughput.sh drives a server.
bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
