# Quick start: `make run` starts the server, `make test` runs every test.
.PHONY: run test setup build test-asan test-tsan bench clean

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

# Micro-benchmarks (not part of the tests); bench/throughput.sh drives a server.
bench: build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
