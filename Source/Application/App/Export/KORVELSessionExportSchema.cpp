/*
 * Holds the JSON Schema of the export manifest as one raw string literal compiled into the program
 * and hands out a view of it. Nothing is parsed or built at run time, so no call order matters and
 * no state changes. The checks in manifestIssues are written out in C++ and do not consult this
 * text, so a rule changed here, such as a newly required key, has to be changed there as well.
 * Rules that tie one key to another, such as a copied attachment needing a path, a size and a
 * digest, stand only in those C++ checks.
 */
#include "Export/KORVELSessionExportValidator.h"

namespace korvel::KORVELSessionExportValidator {

namespace {

// The JSON Schema (draft 2020-12) of "manifest.json". Only the top level and file records refuse
// keys they do not name; the other records stay open so that later writers can add to them.
constexpr std::string_view schemaText = R"({
  "$schema": "https://json-schema.org/draft/2020-12/schema",
  "$id": "https://korvel.app/schemas/korvel/session-export-v2.schema.json",
  "title": "KORVEL Tessary portable Session export manifest",
  "type": "object",
  "additionalProperties": false,
  "required": [
    "schema",
    "exportedAtUTC",
    "application",
    "applicationVersion",
    "session",
    "files",
    "models",
    "turns",
    "attachments",
    "artifacts",
    "notes"
  ],
  "properties": {
    "schema": {
      "const": "korvel.session-export.v2"
    },
    "exportedAtUTC": {
      "type": "string",
      "format": "date-time"
    },
    "application": {
      "type": "string",
      "minLength": 1
    },
    "applicationVersion": {
      "type": "string",
      "minLength": 1
    },
    "applicationBuild": {
      "type": "string",
      "minLength": 1
    },
    "session": {
      "$ref": "#/$defs/session"
    },
    "files": {
      "type": "array",
      "items": {
        "$ref": "#/$defs/fileRecord"
      }
    },
    "models": {
      "type": "array",
      "items": {
        "$ref": "#/$defs/model"
      }
    },
    "turns": {
      "type": "array",
      "items": {
        "$ref": "#/$defs/turn"
      }
    },
    "attachments": {
      "type": "array",
      "items": {
        "$ref": "#/$defs/attachment"
      }
    },
    "artifacts": {
      "type": "array",
      "items": {
        "$ref": "#/$defs/fileRecord"
      }
    },
    "notes": {
      "type": "array",
      "items": {
        "type": "string"
      }
    }
  },
  "$defs": {
    "session": {
      "type": "object",
      "required": [
        "id",
        "title",
        "createdAtUTC",
        "updatedAtUTC",
        "isPinned",
        "isArchived"
      ],
      "properties": {
        "id": {
          "type": "string",
          "format": "uuid"
        },
        "title": {
          "type": "string"
        },
        "createdAtUTC": {
          "type": "string",
          "format": "date-time"
        },
        "updatedAtUTC": {
          "type": "string",
          "format": "date-time"
        },
        "isPinned": {
          "type": "boolean"
        },
        "isArchived": {
          "type": "boolean"
        },
        "projectID": {
          "type": [
            "string",
            "null"
          ],
          "format": "uuid"
        },
        "projectName": {
          "type": [
            "string",
            "null"
          ]
        },
        "summary": {
          "type": [
            "object",
            "null"
          ]
        }
      }
    },
    "fileRecord": {
      "type": "object",
      "additionalProperties": false,
      "required": [
        "relativePath",
        "byteCount",
        "sha256"
      ],
      "properties": {
        "relativePath": {
          "type": "string",
          "minLength": 1
        },
        "byteCount": {
          "type": "integer",
          "minimum": 0
        },
        "sha256": {
          "type": "string",
          "pattern": "^[0-9a-f]{64}$"
        }
      }
    },
    "model": {
      "type": "object",
      "required": [
        "modelID",
        "immutableRevision",
        "classification",
        "metadataStatus"
      ],
      "properties": {
        "modelID": {
          "type": "string",
          "minLength": 1
        },
        "immutableRevision": {
          "type": "string",
          "minLength": 1
        },
        "classification": {
          "type": "string",
          "minLength": 1
        },
        "metadataStatus": {
          "type": "string",
          "minLength": 1
        },
        "displayName": {
          "type": [
            "string",
            "null"
          ]
        },
        "publisher": {
          "type": [
            "string",
            "null"
          ]
        },
        "repository": {
          "type": [
            "string",
            "null"
          ]
        },
        "licence": {
          "type": [
            "string",
            "null"
          ]
        },
        "commercialUse": {
          "type": [
            "string",
            "null"
          ]
        },
        "modelPage": {
          "type": [
            "string",
            "null"
          ],
          "format": "uri"
        }
      }
    },
    "turn": {
      "type": "object",
      "required": [
        "id",
        "requestID",
        "role",
        "text",
        "state",
        "modelID",
        "modelRevision",
        "createdAtUTC"
      ],
      "properties": {
        "id": {
          "type": "string",
          "format": "uuid"
        },
        "requestID": {
          "type": "string",
          "format": "uuid"
        },
        "role": {
          "type": "string"
        },
        "text": {
          "type": "string"
        },
        "state": {
          "type": "string"
        },
        "modelID": {
          "type": "string"
        },
        "modelRevision": {
          "type": "string"
        },
        "createdAtUTC": {
          "type": "string",
          "format": "date-time"
        },
        "completedAtUTC": {
          "type": [
            "string",
            "null"
          ],
          "format": "date-time"
        },
        "errorCode": {
          "type": [
            "string",
            "null"
          ]
        },
        "errorMessage": {
          "type": [
            "string",
            "null"
          ]
        },
        "requestSnapshot": {
          "type": [
            "object",
            "null"
          ]
        },
        "generationMetrics": {
          "type": [
            "object",
            "null"
          ]
        }
      }
    },
    "attachment": {
      "type": "object",
      "required": [
        "id",
        "requestID",
        "displayName",
        "copied"
      ],
      "properties": {
        "id": {
          "type": "string",
          "format": "uuid"
        },
        "requestID": {
          "type": "string",
          "format": "uuid"
        },
        "displayName": {
          "type": "string"
        },
        "expectedSHA256": {
          "type": [
            "string",
            "null"
          ]
        },
        "copied": {
          "type": "boolean"
        },
        "relativePath": {
          "type": [
            "string",
            "null"
          ]
        },
        "byteCount": {
          "type": [
            "integer",
            "null"
          ],
          "minimum": 0
        },
        "actualSHA256": {
          "type": [
            "string",
            "null"
          ]
        },
        "error": {
          "type": [
            "string",
            "null"
          ]
        }
      }
    }
  }
})";

}  // namespace

// The view points at a literal with static storage, so it stays valid for the whole run and
// callers may keep it without copying. The text begins at the opening brace and ends at the
// closing one, with no line feed on either side. The raw literal ends at the first closing
// parenthesis followed by a double quote, so a pattern or title added to the schema must not
// contain that pair. Where a type allows null, "format" and "minimum" beside it bind only strings
// and numbers: a null byteCount passes, -1 does not.
std::string_view schemaV2Data() { return schemaText; }

}  // namespace korvel::KORVELSessionExportValidator
