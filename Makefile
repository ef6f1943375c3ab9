# Quick start: `make run` starts the server, `make test` runs every test.
.PHONY: run test setup configure build test-asan test-tsan check-locks fuzz bench clean

BUILD     ?= build/release
JOBS      ?= $(shell nproc 2>/dev/null || echo 2)
# Extra configure options for a new build directory (CI: -DVELMOR_WERROR=ON).
VELMOR_CMAKE_FLAGS ?=
CMAKE_GEN  = cmake -S . -G Ninja -DCMAKE_BUILD_TYPE=Release $(VELMOR_CMAKE_FLAGS)

# The server alone; `make build` (and so `make test`) builds the tests too.
run: configure
	cmake --build $(BUILD) --target velmor
	mkdir -p data
	exec ./$(BUILD)/velmor --port 6380 --dir ./data

# The end-to-end files mostly wait on their servers (about a sixth of a core
# each), so they run E2E_JOBS wide beside the unit binaries, whose output is
# shown after theirs.
E2E_JOBS  ?= $(shell echo $$(( $(JOBS) * 3 )))

test: build
	@ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE e2e > $(BUILD)/unit-tests.log 2>&1 & unit=$$!; \
	ctest --test-dir $(BUILD) --output-on-failure -j $(E2E_JOBS) -L e2e; e2e=$$?; \
	wait $$unit; unit=$$?; cat $(BUILD)/unit-tests.log; \
	[ $$e2e -eq 0 ] && [ $$unit -eq 0 ]

setup:
	./scripts/setup.sh

configure: setup
	@[ -f $(BUILD)/build.ninja ] || $(CMAKE_GEN) -B $(BUILD)

build: configure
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

# libFuzzer targets (tests/fuzz; clang-16, not part of `make test`): each runs
# FUZZ_SECONDS on a scratch corpus under build/fuzz grown from its seeds. A
# crash, hang or leak fails the target; the input is kept in
# build/fuzz/crashes/<target>/ (replay: build/fuzz/<target> <file>).
FUZZ_SECONDS ?= 60
FUZZ_TARGETS  = resp_parse_fuzz config_file_fuzz json_path_fuzz vset_filter_fuzz rdb_file_fuzz restore_payload_fuzz cbor_fuzz snapshot_image_fuzz peer_reply_fuzz bus_codec_fuzz search_query_fuzz agg_expr_fuzz agg_pipeline_fuzz hybrid_request_fuzz search_args_fuzz

fuzz:
	./scripts/setup.sh fuzz
	@[ -f build/fuzz/build.ninja ] || CC=clang-16 CXX=clang++-16 cmake -S . -G Ninja -B build/fuzz \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DVELMOR_FUZZ=ON
	cmake --build build/fuzz --target $(FUZZ_TARGETS)
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t build/fuzz/crashes/$$t && cp tests/fuzz/corpus/$$t/* build/fuzz/corpus/$$t/ || exit 1; \
	  echo "== $$t: $(FUZZ_SECONDS)s (log: build/fuzz/$$t.log)"; \
	  if ./build/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=30 -dict=tests/fuzz/$$t.dict \
	       -artifact_prefix=build/fuzz/crashes/$$t/ -print_final_stats=1 build/fuzz/corpus/$$t \
	       > build/fuzz/$$t.log 2>&1; then \
	    grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' build/fuzz/$$t.log; \
	  else \
	    tail -n 60 build/fuzz/$$t.log; echo "== $$t FAILED; input kept in build/fuzz/crashes/$$t/"; exit 1; \
	  fi; \
	done

# Lock contracts (src/base/thread_annotations.h): clang's thread-safety analysis
# over the core library's sources, every finding an error. The analysis is part
# of the front end, so each source is only checked (-fsyntax-only): the build
# runs the core library's object steps, which write no objects.
check-locks: setup
	@command -v clang++-16 >/dev/null || { echo "check-locks: clang++-16 missing (apt-get install clang-16)" >&2; exit 1; }
	@[ -f build/check-locks/build.ninja ] || CXX=clang++-16 cmake -S . -G Ninja -B build/check-locks \
	  -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DVELMOR_CHECK_LOCKS=ON
	cd build/check-locks && ninja $$(ninja -t targets all | sed -n 's|^\(src/CMakeFiles/velmor_core[^:]*\.o\):.*|\1|p')

# Micro-benchmarks (not part of the tests); bench/throughput.sh drives a server.
bench: build
	cmake --build $(BUILD) --target benches
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

clean:
	rm -rf build
