// The DXBC inventory: declarations and instruction counts of the stand-in pack's shaders.
#include <gtest/gtest.h>

#include "dxbc_inventory.h"
#include "support/standin_pack.h"
#include "support/test_support.h"

TEST(DxbcInventory, DeclarationsAndHistogram) {
  dxbc::Bytes beta0 = standin::shader(standin::kShaders[20]);  // resource 275: 1 sampler, 12 textures, 2 UAVs
  std::string text = dxbc_inventory(beta0.data(), beta0.size());
  EXPECT_EQ(text.rfind("cs_5_0\n", 0), 0u) << text;
  EXPECT_NE(text.find("dcl_thread_group 0x0400009B 0x00000008 0x00000008 0x00000001\n"), std::string::npos) << text;
  size_t textures = 0;
  for (size_t at = 0; (at = text.find("\ndcl_resource ", at)) != std::string::npos; at++) textures++;
  EXPECT_EQ(textures, 12u);
  EXPECT_NE(text.find("  12 sample_l (extended)\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  2 store_uav_typed\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  1 ret\n"), std::string::npos) << text;

  dxbc::Bytes cut(beta0.begin(), beta0.end() - 8);
  EXPECT_EQ(dxbc_inventory(cut.data(), cut.size()), "error: no SHEX or SHDR chunk\n");  // its chunk passes the end
  dxbc::Bytes mz{'M', 'Z'};
  EXPECT_EQ(dxbc_inventory(mz.data(), mz.size()), "error: not a DXBC container\n");
}

TEST(DxbcInventory, WholeDllInOneRun) {
  TempDir dir;
  dxbc::Bytes dll = standin::dll();
  write_text(dir / "Lossless.dll", std::string(dll.begin(), dll.end()));
  ProgramRun run = run_process(KVR_DXBC_INVENTORY, {dir / "Lossless.dll"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("resource 255 ("), std::string::npos);
  EXPECT_NE(run.out.find("resource 302 ("), std::string::npos);
  EXPECT_NE(run.out.find("\n48 DXBC resources\n"), std::string::npos) << run.out;
  EXPECT_EQ(run_process(KVR_DXBC_INVENTORY, {dir / "missing.dll"}).exit_code, 1);
  EXPECT_EQ(run_process(KVR_DXBC_INVENTORY, {}).exit_code, 2);
}
