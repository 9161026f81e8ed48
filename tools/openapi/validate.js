// Checks an OpenAPI document against the official schema of its version and resolves every
// $ref, so a dangling reference fails too. Exit 0 when valid, 1 otherwise.
//   node tools/openapi/validate.js swagger/openapi.json
import { readFile } from "node:fs/promises";
import { Validator } from "@seriousme/openapi-schema-validator";

const file = process.argv[2];
if (!file) {
  console.error("usage: node validate.js FILE");
  process.exit(2);
}

let document;
try {
  document = JSON.parse(await readFile(file, "utf8"));
} catch (err) {
  console.error(`${file}: not readable JSON: ${err.message}`);
  process.exit(1);
}

const validator = new Validator();
const result = await validator.validate(document);
if (!result.valid) {
  console.error(`${file}: does not match the OpenAPI schema`);
  console.error(JSON.stringify(result.errors, null, 2));
  process.exit(1);
}
try {
  validator.resolveRefs();
} catch (err) {
  console.error(`${file}: ${err.message}`);
  process.exit(1);
}
console.log(`${file}: valid OpenAPI ${validator.version}`);
