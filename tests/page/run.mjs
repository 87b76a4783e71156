// Runs one test file of the page, or skips it (exit 77) when its node packages are not installed
// yet (scripts/deps.sh installs them).
import { existsSync } from "node:fs";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
if (!existsSync(path.join(here, "node_modules", "puppeteer-core", "package.json"))) {
  console.log("skipped: tests/page/node_modules is missing; run scripts/deps.sh");
  process.exit(77);
}
await import(pathToFileURL(path.resolve(process.argv[2])).href);
