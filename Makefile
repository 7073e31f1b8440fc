# The entry points of the README: `make demo`, `make test` and `make deb`.
# Build folders: build/ (release), build-test/ (warnings as errors),
# build-asan/ (AddressSanitizer and UndefinedBehaviorSanitizer).
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps build demo deb test test-plain test-asan bench clean format format-check

deps:
	bash scripts/deps.sh

build: deps
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELL_TESTS=OFF
	cmake --build build -j $(JOBS) --target ostrell

demo: build
	bash scripts/demo.sh build/ostrell

# build/ostrell_<version>_<arch>.deb from the release build, checked by lintian
# with its pedantic tags.
deb: deps
	cmake -S . -B build $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTRELL_TESTS=OFF
	cmake --build build -j $(JOBS)
	rm -f build/ostrell_*.deb
	cd build && cpack -G DEB
	lintian --pedantic --fail-on error,warning,info,pedantic build/ostrell_*.deb

test-plain: deps
	cmake -S . -B build-test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DOSTRELL_WERROR=ON
	cmake --build build-test -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS) --timeout 600

test-asan: deps
	cmake -S . -B build-asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug -DOSTRELL_WERROR=ON -DOSTRELL_SANITIZE=ON
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS) --timeout 900

# The C++ sources as the committed .clang-format lays them out; the test
# command fails on a file that differs (`make format` rewrites them).
FORMATTED = git ls-files 'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' 'fuzz/*.cpp' 'fuzz/*.h'

format:
	$(FORMATTED) | xargs clang-format -i

format-check: deps
	$(FORMATTED) | xargs clang-format --dry-run --Werror

test: format-check test-plain test-asan

bench: deps
	cmake -S . -B build-bench $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DOSTRELL_TESTS=OFF -DOSTRELL_BENCH=ON
	cmake --build build-bench -j $(JOBS)

clean:
	rm -rf build build-test build-asan build-bench
