# The two set-up commands: `make run` and `make test`. Both install what they need first.
SHELL := /bin/bash
export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
# The short fuzz run that ends `make test`, per target.
TEST_FUZZ_SECONDS ?= 10

.PHONY: deps run test tsan tsan-run bench fuzz fuzz-run format format-check clean

deps:
	bash scripts/install-deps.sh

run: deps
	cmake --preset release
	cmake --build --preset release --target korven-core -j $(JOBS)
	./build/release/korven-core daemon

# The format check, every test under ASan and UBSan, the concurrency tests again under
# ThreadSanitizer, then every fuzz target for a short while.
test: deps format-check
	cmake --preset debug
	cmake --build --preset debug -j $(JOBS)
	ctest --preset debug -j $(JOBS)
	$(MAKE) --no-print-directory tsan-run
	$(MAKE) --no-print-directory fuzz-run FUZZ_SECONDS=$(TEST_FUZZ_SECONDS)

tsan: deps tsan-run

tsan-run:
	cmake --preset tsan
	cmake --build --preset tsan -j $(JOBS)
	ctest --preset tsan -j $(JOBS)


bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; "$$b" || exit 1; done

fuzz: deps fuzz-run

fuzz-run:
	cmake --preset fuzz
	cmake --build --preset fuzz -j $(JOBS)
	bash scripts/run-fuzzers.sh build/fuzz/fuzz $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

# Fails when a tracked source differs from what `make format` makes of it.
format-check:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format --dry-run -Werror

clean:
	rm -rf build
