// Placeholder until the preview provider lands.
#pragma once
