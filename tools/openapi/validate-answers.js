// Checks answers captured from a running server against an OpenAPI 3.0 document: each
// answer's status must be documented for its operation, its media type must be one the
// document lists, and a JSON body must fit the schema. With --require-success, every
// operation of the document must also have at least one captured 2xx answer.
// Exit 0 when all fit, 1 otherwise.
//   node tools/openapi/validate-answers.js swagger/openapi.json answers.json [--require-success]
// answers.json: [{"method": "GET", "path": "/v1/user/", "status": 200,
//                 "contentType": "application/json", "body": "..."}, ...]
// where "path" is the document's path template ("/v1/grouptasks/{category}").
import { readFile } from "node:fs/promises";
import Ajv from "ajv";
import addFormats from "ajv-formats";

const [documentFile, answersFile, ...flags] = process.argv.slice(2);
if (!documentFile || !answersFile) {
  console.error("usage: node validate-answers.js OPENAPI ANSWERS [--require-success]");
  process.exit(2);
}
const requireSuccess = flags.includes("--require-success");

const document = JSON.parse(await readFile(documentFile, "utf8"));
const answers = JSON.parse(await readFile(answersFile, "utf8"));

const componentPrefix = "#/components/schemas/";
// Component schemas are registered under their names, so their references are rewritten from
// document pointers to those names. OpenAPI 3.0's "nullable" is understood by Ajv itself.
function rewriteRefs(node) {
  if (Array.isArray(node)) return node.map(rewriteRefs);
  if (node === null || typeof node !== "object") return node;
  const out = {};
  for (const [key, value] of Object.entries(node)) {
    if (key === "$ref" && typeof value === "string") {
      if (!value.startsWith(componentPrefix)) throw new Error(`unsupported reference ${value}`);
      out[key] = value.slice(componentPrefix.length);
    } else if (key !== "example" && key !== "externalDocs" && key !== "xml") {
      out[key] = rewriteRefs(value);
    }
  }
  return out;
}

const ajv = new Ajv({ strict: false, allErrors: true });
addFormats(ajv);
for (const [name, schema] of Object.entries(document.components?.schemas ?? {})) {
  ajv.addSchema(rewriteRefs(schema), name);
}

function resolve(object) {
  let seen = 0;
  while (object && object.$ref) {
    const parts = object.$ref.replace(/^#\//, "").split("/");
    object = parts.reduce((o, p) => (o ? o[p] : undefined), document);
    if (++seen > 20) throw new Error("reference loop");
  }
  return object;
}

const failures = [];
const succeeded = new Set();
for (const answer of answers) {
  const label = `${answer.method} ${answer.path} -> ${answer.status}`;
  const operation = document.paths?.[answer.path]?.[answer.method.toLowerCase()];
  if (!operation) {
    failures.push(`${label}: no such operation in the document`);
    continue;
  }
  const response = resolve(operation.responses?.[String(answer.status)] ?? operation.responses?.default);
  if (!response) {
    failures.push(`${label}: status not documented`);
    continue;
  }
  const mediaType = (answer.contentType ?? "").split(";")[0].trim().toLowerCase();
  const content = response.content ?? {};
  if (Object.keys(content).length === 0) {
    if (answer.body !== "" && mediaType !== "" && !mediaType.startsWith("text/plain")) {
      failures.push(`${label}: body of type ${mediaType} where the document lists none`);
    }
  } else {
    const entry = Object.entries(content).find(([type]) => {
      const t = type.toLowerCase();
      return t === mediaType || t === "*/*" || (t.endsWith("/*") && mediaType.startsWith(t.slice(0, -1)));
    });
    if (!entry) {
      failures.push(`${label}: media type "${mediaType}" not among ${Object.keys(content).join(", ")}`);
      continue;
    }
    const schema = entry[1].schema;
    if (schema && mediaType.endsWith("json")) {
      let body;
      try {
        body = JSON.parse(answer.body);
      } catch (err) {
        failures.push(`${label}: body is not JSON: ${err.message}`);
        continue;
      }
      const validate = ajv.compile(rewriteRefs(schema));
      if (!validate(body)) {
        failures.push(`${label}: ${ajv.errorsText(validate.errors, { separator: "; " })}\n  body: ${answer.body.slice(0, 2000)}`);
        continue;
      }
    }
  }
  if (answer.status >= 200 && answer.status < 300) succeeded.add(`${answer.method.toUpperCase()} ${answer.path}`);
}

if (requireSuccess) {
  for (const [path, item] of Object.entries(document.paths ?? {})) {
    for (const method of ["get", "post", "put", "delete", "patch"]) {
      if (item[method] && !succeeded.has(`${method.toUpperCase()} ${path}`)) {
        failures.push(`${method.toUpperCase()} ${path}: no captured success answer`);
      }
    }
  }
}

if (failures.length > 0) {
  console.error(`${answersFile}: ${failures.length} answer(s) do not fit ${documentFile}`);
  for (const f of failures) console.error(`- ${f}`);
  process.exit(1);
}
console.log(`${answersFile}: ${answers.length} answers fit ${documentFile}`);
