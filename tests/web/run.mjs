// Runs the start page's browser tests with node's test runner. Exits 77 (CTest: skipped)
// only when the npm dependencies are not installed; any other trouble is a failure.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(join(here, 'node_modules', 'playwright-core'))) {
  console.log('SKIPPED: tests/web/node_modules is missing; scripts/setup.sh installs it (npm ci in tests/web).');
  process.exit(77);
}
const result = spawnSync(process.execPath, ['--test', join(here, 'start_page.test.mjs')], {
  cwd: here,
  stdio: 'inherit',
});
if (result.error) {
  console.error(`cannot run node --test: ${result.error.message}`);
  process.exit(1);
}
process.exit(result.status === 77 ? 1 : (result.status ?? 1));
